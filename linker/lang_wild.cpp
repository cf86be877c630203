// Which input section goes to which output section: the prefix tree that
// routes a section name to the wild statements that can take it, the
// file and section patterns, the sort orders of matched sections, and the
// walk that attaches matched sections to their output sections.
//
// Matching never tries every wild statement against every section: a
// section name walks the prefix tree one character per level and only the
// statements listed at the nodes it passes are tried, each pattern only
// for what the walk has not already matched.  Which statement
// wins is settled later: the binding walk goes through the script in
// order and a section already placed is refused by the later ones.

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/script/tokens.h"
#include "objfile/archive.h"
#include "objfile/elf/elf_records.h"
#include "objfile/section.h"
#include "support/alloc.h"
#include "support/wildcard.h"

lang_name_list* lang_unique_section_list;
char lang_archive_separator = ':';
lang_output_section_statement_type* lang_common_os;

namespace {

// --- Prefix tree ---------------------------------------------------------------------

// How a name that reached a node is tried against one pattern there.  The
// walk to the node has matched the node's path, so a pattern whose whole
// literal start lies on the path needs only its rest tried.
enum pattern_test : uint8_t {
  test_whole,   // the literal start is longer than the path: the whole pattern
  test_none,    // nothing is left to try: every name that reached the node matches
  test_suffix,  // "*SUFFIX" is left: the name's end
  test_rest,    // the rest, with the name's end first when it is literal
};

struct pattern_at_node {
  lang_section_pattern_type* pattern;
  pattern_test test;
};

struct prefix_wild {
  prefix_wild* next;
  lang_wild_statement_type* wild;
  // The patterns of the statement that a name reaching the node can
  // match, in the statement's order: those whose literal start agrees with
  // the node's path (the others are not tried there).
  pattern_at_node* patterns;
  uint32_t pattern_count;
};

struct prefix_node {
  prefix_node* child;    // first child
  prefix_node* sibling;  // next child of the same parent
  prefix_wild* wilds;
  prefix_wild** wilds_tail;
  // The children by byte, once there are many (the node after "." has one
  // per section family, and every section name passes it).
  prefix_node** by_byte;
  uint32_t children;
  char c;                // 0: the end of a name
};
constexpr uint32_t index_from_children = 3;

prefix_node* prefix_root;
// The wild statements listed in the tree.
size_t prefix_wild_count;
// Bumped whenever the tree changes (a statement added, the tree dropped).
uint64_t prefix_generation = 1;

// The inputs of the last wildcard matching by match order: a matcher
// names its input by that order, which keeps it to 32 bytes.
std::vector<lang_input_statement_type*> inputs_in_match_order;

prefix_node* new_node(char c) {
  auto* n = static_cast<prefix_node*>(lang_aux_pool_alloc(sizeof(prefix_node)));
  n->child = nullptr;
  n->sibling = nullptr;
  n->wilds = nullptr;
  n->wilds_tail = &n->wilds;
  n->by_byte = nullptr;
  n->children = 0;
  n->c = c;
  return n;
}

prefix_node* root() {
  if (prefix_root == nullptr) prefix_root = new_node(0);
  return prefix_root;
}

prefix_node* find_child(const prefix_node* n, char c) {
  if (n->by_byte != nullptr) return n->by_byte[static_cast<unsigned char>(c)];
  for (prefix_node* k = n->child; k != nullptr; k = k->sibling)
    if (k->c == c) return k;
  return nullptr;
}

prefix_node* child_of(prefix_node* n, char c) {
  prefix_node* k = find_child(n, c);
  if (k != nullptr) return k;
  k = new_node(c);
  k->sibling = n->child;
  n->child = k;
  if (++n->children == index_from_children) {
    n->by_byte = static_cast<prefix_node**>(lang_aux_pool_alloc(256 * sizeof(prefix_node*)));
    for (uint32_t b = 0; b < 256; b++) n->by_byte[b] = nullptr;
    for (prefix_node* e = n->child; e != nullptr; e = e->sibling)
      n->by_byte[static_cast<unsigned char>(e->c)] = e;
  } else if (n->by_byte != nullptr) {
    n->by_byte[static_cast<unsigned char>(c)] = k;
  }
  return k;
}

// Can pattern Q match a name that starts with the PATH_LEN bytes of PATH
// (a node's path; a 0 byte in it ends the name)?
bool agrees_with_path(const lang_section_pattern_type* q, const char* path, uint64_t path_len) {
  if (q->name == nullptr) return true;
  // The literal bytes of Q: the whole name and its end for a plain name.
  const uint64_t literal = q->prefixlen == q->namelen ? q->namelen + 1 : q->prefixlen;
  return memcmp(q->name, path, literal < path_len ? literal : path_len) == 0;
}

// What is left to try of Q (agreeing with a path of PATH_LEN bytes) for a
// name that reached the path's node.
pattern_test test_at_path(const lang_section_pattern_type* q, uint64_t path_len) {
  if (q->name == nullptr) return test_none;
  const uint64_t pl = q->prefixlen, sl = q->suffixlen, nl = q->namelen;
  // A plain name is known through its end, the 0 byte on the path.
  const uint64_t literal = pl == nl ? nl + 1 : pl;
  if (literal > path_len) return test_whole;
  if (pl == nl) return test_none;
  if (nl == pl + sl + 1 && q->name[pl] == '*') return sl == 0 ? test_none : test_suffix;
  return test_rest;
}

// Lists W at N, whose path is the PATH_LEN bytes of PATH.
void list_at(prefix_node* n, lang_wild_statement_type* w, const char* path, uint64_t path_len) {
  // Two patterns of one statement reaching one node list it once: a second
  // entry would only record the same matches again.
  if (n->wilds != nullptr) {
    auto* last = reinterpret_cast<prefix_wild*>(reinterpret_cast<char*>(n->wilds_tail) -
                                                offsetof(prefix_wild, next));
    if (last->wild == w) return;
  }
  auto* e = static_cast<prefix_wild*>(lang_aux_pool_alloc(sizeof(prefix_wild)));
  e->next = nullptr;
  e->wild = w;
  uint32_t count = 0;
  for (lang_section_pattern_type* q = w->section_list; q != nullptr; q = q->next)
    if (agrees_with_path(q, path, path_len)) ++count;
  e->patterns = count != 0 ? static_cast<pattern_at_node*>(
                                 lang_aux_pool_alloc(count * sizeof(pattern_at_node)))
                           : nullptr;
  e->pattern_count = count;
  count = 0;
  for (lang_section_pattern_type* q = w->section_list; q != nullptr; q = q->next)
    if (agrees_with_path(q, path, path_len)) e->patterns[count++] = {q, test_at_path(q, path_len)};
  *n->wilds_tail = e;
  n->wilds_tail = &e->next;
}

// --- Names --------------------------------------------------------------------------

bool has_wildcards(const char* s) { return strpbrk(s, "?*[") != nullptr; }

// The name of FILE used by file patterns: the member name for a member.
const char* file_name_of(const lang_input_statement_type* f) {
  if (f->the_kam != nullptr && f->the_kam->filename != nullptr) return f->the_kam->filename;
  return f->filename;
}

kam* archive_of(const lang_input_statement_type* f) {
  return f->the_kam != nullptr ? f->the_kam->archive : nullptr;
}

const lang_input_statement_type* archive_stmt_of(const lang_input_statement_type* f) {
  kam* a = archive_of(f);
  return a != nullptr ? static_cast<const lang_input_statement_type*>(a->user_data) : nullptr;
}

// PATTERN[0, LEN) against NAME, through a bounded copy.
bool part_matches(const char* pattern, size_t len, const char* name) {
  char small[256];
  char* copy = len < sizeof small ? small : static_cast<char*>(must_malloc(len + 1));
  memcpy(copy, pattern, len);
  copy[len] = '\0';
  bool ok = lang_has_wild_chars(copy, name) == 0;
  if (copy != small) free(copy);
  return ok;
}

// "archive:member" against FILE; SEP points at the separator in PATTERN.
bool archive_path_matches(const char* pattern, const char* sep,
                          const lang_input_statement_type* f) {
  kam* archive = archive_of(f);
  const char* member = sep + 1;
  bool ok = (*member == '\0' || lang_has_wild_chars(member, file_name_of(f)) == 0) &&
            ((sep != pattern) == (archive != nullptr));
  if (ok && sep != pattern)
    ok = archive->filename != nullptr &&
         part_matches(pattern, static_cast<size_t>(sep - pattern), archive->filename);
  return ok;
}

bool file_pattern_matches(const char* pattern, const lang_input_statement_type* f) {
  if (pattern == nullptr) return true;
  if (const char* sep = strchr(pattern, lang_archive_separator))
    return archive_path_matches(pattern, sep, f);
  if (has_wildcards(pattern)) return vk_fnmatch(pattern, f->filename, 0) == 0;
  if (f->local_sym_name != nullptr && fname_compare(pattern, f->local_sym_name) == 0) return true;
  const lang_input_statement_type* a = archive_stmt_of(f);
  if (a != nullptr && a->local_sym_name != nullptr)
    return fname_compare(pattern, a->local_sym_name) == 0;
  return false;
}

// Section NAME (LEN bytes) against pattern P.
bool section_pattern_matches(const lang_section_pattern_type* p, const char* name, size_t len) {
  const uint64_t pl = p->prefixlen;
  const uint64_t sl = p->suffixlen;
  const uint64_t nl = p->namelen;
  // The last byte of the literal prefix tells most other patterns apart
  // (names share their first bytes).
  if (pl != 0 && (len < pl || p->name[pl - 1] != name[pl - 1] || memcmp(p->name, name, pl) != 0))
    return false;
  if (sl != 0 && (len < sl || memcmp(p->name + nl - sl, name + len - sl, sl) != 0)) return false;
  // prefix '*' suffix: the two literal parts must not overlap in NAME.
  if (nl == pl + sl + 1 && p->name[pl] == '*') return len >= pl + sl;
  if (nl > pl) return vk_fnmatch(p->name + pl, name + pl, 0) == 0;
  return len == nl;
}

// Section NAME (LEN bytes), which reached a node of the prefix tree,
// against the pattern P listed there.
bool matches_at_node(const pattern_at_node& at, const char* name, size_t len) {
  const lang_section_pattern_type* p = at.pattern;
  switch (at.test) {
    case test_none:
      return true;
    case test_suffix: {
      const uint64_t sl = p->suffixlen;
      return len >= p->prefixlen + sl &&
             memcmp(p->name + p->namelen - sl, name + len - sl, sl) == 0;
    }
    case test_rest: {
      const uint64_t sl = p->suffixlen;
      if (sl != 0 && (len < sl || memcmp(p->name + p->namelen - sl, name + len - sl, sl) != 0))
        return false;
      return vk_fnmatch(p->name + p->prefixlen, name + p->prefixlen, 0) == 0;
    }
    case test_whole:
      break;
  }
  return section_pattern_matches(p, name, len);
}

// Steps 1 and 2 of matching, once per statement and file.
bool file_admitted(lang_wild_statement_type* w, lang_input_statement_type* f) {
  if (w->match_file == f) return w->match_file_ok;
  bool ok = file_pattern_matches(w->filename, f) &&
            (w->exclude_name_list == nullptr || !lang_file_in_list(w->exclude_name_list, f));
  w->match_file = f;
  w->match_file_ok = ok;
  return ok;
}

[[gnu::always_inline]] inline void add_matcher(lang_wild_statement_type* w, asection* sec,
                                               lang_section_pattern_type* p,
                                               lang_input_statement_type* f) {
  lang_input_matcher_type* m;
  if (w->spare_matchers != nullptr) {
    m = &w->spare_matchers->input_matcher;
    w->spare_matchers = m->header.next;
  } else {
    m = static_cast<lang_input_matcher_type*>(
        lang_pool_alloc_small(sizeof(lang_input_matcher_type)));
  }
  m->header.next = nullptr;
  m->header.kind = STMT_INPUT_MATCHER;
  m->header.extra = f->match_order;
  m->section = sec;
  m->pattern = p;
  lang_stmt_list_append(&w->matching_sections,
                        reinterpret_cast<lang_statement_union_type*>(m));
}

// Whether some statement of N matched SEC.
bool try_wilds(const prefix_node* n, lang_input_statement_type* f, asection* sec, size_t len) {
  bool matched = false;
  for (prefix_wild* e = n->wilds; e != nullptr; e = e->next) {
    lang_wild_statement_type* w = e->wild;
    if (!file_admitted(w, f)) continue;
    if (w->section_list == nullptr) {
      add_matcher(w, sec, nullptr, f);
      matched = true;
      continue;
    }
    for (uint32_t i = 0; i < e->pattern_count; i++) {
      lang_section_pattern_type* p = e->patterns[i].pattern;
      if (!matches_at_node(e->patterns[i], sec->name, len)) continue;
      if (p->exclude_name_list != nullptr && lang_file_in_list(p->exclude_name_list, f))
        continue;
      add_matcher(w, sec, p, f);
      matched = true;
    }
  }
  return matched;
}

// --- Sorting ------------------------------------------------------------------------

bool pattern_sorted(const lang_section_pattern_type* p) {
  return p != nullptr && p->sorted != sort_none && p->sorted != sort_by_none;
}

const char* sort_name_of(const lang_input_statement_type* f) {
  if (f == nullptr) return "";
  if (f->sort_key != nullptr) return f->sort_key;
  return f->filename != nullptr ? f->filename : "";
}

int compare_names(const char* a, const char* b) {
  const int r = strcmp(a, b);
  return r < 0 ? -1 : r > 0;
}

// PA and PB are the init priorities of A and B (only read for that sort).
int compare_section(uint32_t kind, const asection* a, const asection* b, bool reversed, int pa,
                    int pb) {
  int ret = 0;
  switch (kind) {
    case sort_by_init_priority: {
      if (pa != -1 && pb != -1 && pa != pb) return reversed ? (pb < pa ? -1 : 1) : (pa < pb ? -1 : 1);
      [[fallthrough]];
    }
    case sort_by_name:
      return reversed ? compare_names(b->name, a->name) : compare_names(a->name, b->name);
    case sort_by_name_alignment:
      ret = reversed ? compare_names(b->name, a->name) : compare_names(a->name, b->name);
      if (ret != 0) return ret;
      [[fallthrough]];
    case sort_by_alignment:
      return static_cast<int>(b->alignment_power) - static_cast<int>(a->alignment_power);
    case sort_by_alignment_name:
      ret = static_cast<int>(b->alignment_power) - static_cast<int>(a->alignment_power);
      if (ret != 0) return ret;
      return reversed ? compare_names(b->name, a->name) : compare_names(a->name, b->name);
    default:
      msg_internal_abort(__FILE__, __LINE__,
                         "int compare_section(sort_type, asection *, asection *, _Bool)");
  }
}

// Where NEW goes relative to NODE: negative left, otherwise right.
int compare_for_tree(const lang_wild_statement_type* w, const lang_wild_tree_node* node,
                     const lang_wild_tree_node* fresh) {
  if (w->filenames_sorted) {
    const lang_input_statement_type* fa = fresh->input;
    const lang_input_statement_type* fb = node->input;
    const lang_input_statement_type* aa = fa != nullptr ? archive_stmt_of(fa) : nullptr;
    const lang_input_statement_type* ab = fb != nullptr ? archive_stmt_of(fb) : nullptr;
    const char* na = sort_name_of(aa != nullptr ? aa : fa);
    const char* nb = sort_name_of(ab != nullptr ? ab : fb);
    int r = w->filenames_reversed ? fname_compare(nb, na) : fname_compare(na, nb);
    if (r == 0 && (aa != nullptr || ab != nullptr)) {
      na = sort_name_of(fa);
      nb = sort_name_of(fb);
      r = w->filenames_reversed ? fname_compare(nb, na) : fname_compare(na, nb);
    }
    if (r != 0) return r;
  }
  if (pattern_sorted(fresh->pattern))
    return compare_section(fresh->pattern->sorted, fresh->section, node->section,
                           fresh->pattern->reversed, fresh->priority, node->priority);
  return 1;
}

// All patterns of W sort the same way, so that the tree orders its
// sections by one total preorder.
bool uniform_sort(const lang_wild_statement_type* w) {
  const lang_section_pattern_type* first = w->section_list;
  for (const lang_section_pattern_type* p = first; p != nullptr; p = p->next)
    if (pattern_sorted(p) != pattern_sorted(first) ||
        (pattern_sorted(p) && (p->sorted != first->sorted || p->reversed != first->reversed)))
      return false;
  return true;
}

void tree_insert(lang_wild_statement_type* w, lang_wild_tree_node* fresh) {
  if (!w->filenames_sorted && !pattern_sorted(fresh->pattern)) {
    *w->rightmost = fresh;
    w->rightmost = &fresh->right;
    return;
  }
  lang_wild_tree_node** slot = &w->tree;
  while (*slot != nullptr)
    slot = compare_for_tree(w, *slot, fresh) < 0 ? &(*slot)->left : &(*slot)->right;
  *slot = fresh;
  if (slot == w->rightmost) w->rightmost = &fresh->right;
}

bool section_is_unique(asection* sec, lang_output_section_statement_type* os) {
  if (!link_info.resolve_section_groups && sec->owner != nullptr &&
      sec->owner->target != nullptr && sec->owner->target->is_section_group != nullptr &&
      sec->owner->target->is_section_group(sec->owner, sec) &&
      strcmp(os->name, "/DISCARD/") != 0)
    return true;
  for (lang_name_list* u = lang_unique_section_list; u != nullptr; u = u->next)
    if (u->name != nullptr && lang_has_wild_chars(u->name, sec->name) == 0) return true;
  return false;
}

void attach_matched(lang_wild_statement_type* w, lang_output_section_statement_type* os) {
  const bool sorting = w->filenames_sorted || w->any_specs_sorted;
  if (!sorting) {
    // A section is unique only as a group member kept apart or by name.
    const bool may_be_unique =
        !link_info.resolve_section_groups || lang_unique_section_list != nullptr;
    lang_matches_attach(w, os, may_be_unique ? section_is_unique : nullptr);
    return;
  }
  std::vector<lang_wild_tree_node> nodes;
  int priorities = 0;  // 1: some section has an init priority, 2: some has none
  for (lang_statement_union_type* s = w->matching_sections.head; s != nullptr;
       s = s->header.next) {
    lang_input_matcher_type* m = &s->input_matcher;
    if (section_is_unique(m->section, os) || lang_section_excluded_p(m->section, os)) continue;
    lang_wild_tree_node n{};
    n.section = m->section;
    n.pattern = m->pattern;
    n.input = lang_matched_input(m);
    n.wild = w;
    n.priority = -1;
    if (m->pattern != nullptr && m->pattern->sorted == sort_by_init_priority) {
      n.priority = lang_section_ctor_priority(m->section);
      priorities |= n.priority >= 0 ? 1 : 2;
    }
    nodes.push_back(n);
  }
  // With one sort kind (and init priorities on all sections or on none)
  // the tree's order is a total preorder and equal keys keep match order:
  // a stable sort gives the same sequence without the tree's worst case,
  // which sorted input would hit.
  if (uniform_sort(w) && priorities != 3) {
    std::vector<lang_wild_tree_node*> order;
    order.reserve(nodes.size());
    for (lang_wild_tree_node& n : nodes) order.push_back(&n);
    std::stable_sort(order.begin(), order.end(),
                     [w](const lang_wild_tree_node* a, const lang_wild_tree_node* b) {
                       return compare_for_tree(w, b, a) < 0;
                     });
    for (lang_wild_tree_node* n : order)
      lang_section_attach(&w->children, n->section, n->pattern, w->section_flag_list, os);
    return;
  }
  w->tree = nullptr;
  w->rightmost = &w->tree;
  for (lang_wild_tree_node& n : nodes) tree_insert(w, &n);
  lang_sorted_tree_emit(w, w->tree, os);
  w->tree = nullptr;
  w->rightmost = &w->tree;
}

bool names_common(const lang_wild_statement_type* w) {
  for (const lang_section_pattern_type* p = w->section_list; p != nullptr; p = p->next)
    if (p->name != nullptr && strcmp(p->name, "COMMON") == 0) return true;
  return false;
}

// The section-type value of TYPE=.
uint64_t section_type_value(lang_output_section_statement_type* os) {
  exp_tree_node* t = os->sectype_value;
  if (t == nullptr) return 0;
  if (t->type.node_class == etree_name && t->type.token == NAME && t->name.name != nullptr) {
    static const struct {
      const char* name;
      uint64_t value;
    } names[] = {{"SHT_PROGBITS", 1},   {"SHT_STRTAB", 3},       {"SHT_NOTE", 7},
                 {"SHT_NOBITS", 8},     {"SHT_INIT_ARRAY", 14},  {"SHT_FINI_ARRAY", 15},
                 {"SHT_PREINIT_ARRAY", 16}};
    for (const auto& n : names)
      if (strcmp(t->name.name, n.name) == 0) return n.value;
  }
  exp_fold_plain(t, os);
  if (exp_state.result.valid) return exp_state.result.value;
  msg_stderr("%F%P: invalid type for output section `%s'\n", os->name);
  return 0;
}

flagword statement_flags(const lang_output_section_statement_type* os) {
  if (os->sectype == readonly_section) return KAM_SEC_READONLY;
  if (os->sectype == noload_section) return KAM_SEC_NEVER_LOAD;
  return 0;
}

bool output_is_elf() {
  return link_info.output != nullptr && link_info.output->target != nullptr &&
         link_info.output->target->flavour == kam_flavour_elf;
}

void bind_data_section(lang_output_section_statement_type* os) {
  flagword flags = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS;
  uint64_t type = 0;
  switch (os->sectype) {
    case noalloc_section:
      flags = KAM_SEC_HAS_CONTENTS;
      break;
    case readonly_section:
      flags |= KAM_SEC_READONLY;
      break;
    case noload_section:
      flags = KAM_SEC_NEVER_LOAD | (output_is_elf() ? KAM_SEC_ALLOC : KAM_SEC_HAS_CONTENTS);
      break;
    case typed_readonly_section:
      flags |= KAM_SEC_READONLY;
      type = section_type_value(os);
      break;
    case type_section:
      type = section_type_value(os);
      break;
    default:
      break;
  }
  if (os->kam_section == nullptr)
    lang_out_stmt_make_section(os, flags | KAM_SEC_READONLY);
  else
    os->kam_section->flags |= flags;
  asection* s = os->kam_section;
  if (output_is_elf() && s->format_data != nullptr) elf_section_of(s)->this_hdr.sh_type = type;
}

void bind_walk(lang_statement_union_type* s, const char* target,
               lang_output_section_statement_type* os);

void bind_one(lang_statement_union_type* s, const char* target,
              lang_output_section_statement_type* os) {
  switch (s->header.kind) {
    case STMT_SECTION_ADDRESS: {
      lang_section_address_statement_type* a = &s->address_statement;
      if (a->segment != nullptr && a->segment->used) break;
      lang_output_section_statement_type* aos =
          lang_out_stmt_find(a->section_name, 0, LANG_OS_CREATE);
      aos->addr_tree = a->address;
      if (aos->kam_section == nullptr) lang_out_stmt_make_section(aos, 0);
      break;
    }
    case STMT_ASSIGNMENT:
      if (os != nullptr && os->kam_section == nullptr)
        lang_out_stmt_make_section(os, statement_flags(os));
      lang_exp_make_sections(s->assignment_statement.exp);
      break;
    case STMT_DATA:
      if (os == nullptr) LANG_INTERNAL_ERROR();
      lang_exp_make_sections(s->data_statement.exp);
      bind_data_section(os);
      break;
    case STMT_OUTPUT_SECTION: {
      lang_output_section_statement_type* o = &s->output_section_statement;
      if (o->constraint == ONLY_IF_RO || o->constraint == ONLY_IF_RW) {
        o->all_input_readonly = lang_discard_walk(o->children.head, o);
        if ((o->constraint == ONLY_IF_RO) != static_cast<bool>(o->all_input_readonly))
          o->constraint = -1;
      }
      if (o->constraint >= 0) bind_walk(o->children.head, target, o);
      break;
    }
    case STMT_WILD: {
      if (os == nullptr) break;
      lang_wild_statement_type* w = &s->wild_statement;
      attach_matched(w, os);
      if (lang_common_os == nullptr && names_common(w)) lang_common_os = os;
      break;
    }
    case STMT_GROUP:
      bind_walk(s->group_statement.children.head, target, os);
      break;
    case STMT_CONSTRUCTORS:
      bind_walk(constructor_list.head, target, os);
      break;
    case STMT_TARGET:
      // Later statements read the target through the statement itself.
      break;
    case STMT_INPUT_MATCHER:
      LANG_INTERNAL_ERROR();
    case STMT_FILL:
    case STMT_INPUT_FILE:
    case STMT_PADDING:
    case STMT_RELOC:
    case STMT_OBJECT_SYMBOLS:
      if (os != nullptr && os->kam_section == nullptr) lang_out_stmt_make_section(os, 0);
      break;
    default:
      break;
  }
}

void bind_walk(lang_statement_union_type* s, const char* target,
               lang_output_section_statement_type* os) {
  for (; s != nullptr; s = s->header.next) {
    if (s->header.kind == STMT_TARGET) target = s->target_statement.target;
    bind_one(s, target, os);
  }
}

}  // namespace

// --- Statements and the prefix tree ----------------------------------------------------

void lang_wild_prefix_add(lang_wild_statement_type* w) {
  prefix_generation++;
  prefix_wild_count++;
  if (w->section_list == nullptr) {
    list_at(root(), w, "", 0);
    return;
  }
  for (lang_section_pattern_type* p = w->section_list; p != nullptr; p = p->next) {
    prefix_node* n = root();
    uint64_t path_len = 0;
    if (p->name != nullptr && p->prefixlen != 0) {
      for (uint64_t i = 0; i < p->prefixlen; ++i) n = child_of(n, p->name[i]);
      path_len = p->prefixlen;
      if (p->prefixlen == p->namelen) {
        n = child_of(n, 0);
        path_len++;  // the name's terminating 0
      }
    }
    list_at(n, w, p->name != nullptr ? p->name : "", path_len);
  }
}

int lang_has_wild_chars(const char* pattern, const char* name) {
  const size_t prefix = strcspn(pattern, "?*[");
  if (pattern[prefix] == '\0') return strcmp(pattern, name) == 0 ? 0 : 1;
  if (prefix >= 4 && pattern[prefix] == '*' && pattern[prefix + 1] == '\0')
    return strncmp(pattern, name, prefix) == 0 ? 0 : 1;
  return vk_fnmatch(pattern, name, 0);
}

bool lang_file_in_list(lang_name_list* list, lang_input_statement_type* f) {
  kam* archive = archive_of(f);
  for (lang_name_list* n = list; n != nullptr; n = n->next) {
    if (n->name == nullptr) continue;
    if (const char* sep = strchr(n->name, lang_archive_separator)) {
      if (archive_path_matches(n->name, sep, f)) return true;
      continue;
    }
    if (lang_has_wild_chars(n->name, file_name_of(f)) == 0) return true;
    if (archive != nullptr && archive->filename != nullptr &&
        lang_has_wild_chars(n->name, archive->filename) == 0)
      return true;
  }
  return false;
}

namespace {

// The walk of a file's last section name through the prefix tree: the
// nodes with statements it passed, in order, and how many bytes of the
// name it looked at.  The names of one file come in families (.text.f1,
// .text.f2, ...), and a name that agrees with the last one in those bytes
// passes the same nodes.
struct walk_memo {
  static constexpr uint32_t max_nodes = 16;
  const char* name = nullptr;  // NULL: nothing to reuse
  size_t looked = 0;
  uint32_t count = 0;
  const prefix_node* nodes[max_nodes];
};

// What matching tries for a section of one file that passes some nodes:
// the patterns listed there whose statements admit the file, in the order
// the nodes, their statements and the patterns come.  Whether a statement
// admits the file does not depend on the section, so a family of names
// passing the same nodes tries just these.
struct match_plan {
  struct step {
    lang_wild_statement_type* wild;
    lang_section_pattern_type* pattern;  // NULL: the statement names no sections
    const pattern_at_node* at;           // NULL: every name at the node matches
    // What a name must have to be worth the test: at least MIN_LEN bytes,
    // and (when PROBED) BYTE at PROBE, counted from the end when FROM_END
    // (1 is the last byte).
    uint64_t min_len;
    uint64_t probe;
    bool probed;
    bool from_end;
    char byte;
  };
  static constexpr uint32_t max_steps = 32;
  bool valid = false;
  uint32_t count = 0;
  step steps[max_steps];
};

// The step that tries AT for the names of W.
match_plan::step step_for(lang_wild_statement_type* w, const pattern_at_node* at) {
  match_plan::step st{w, at != nullptr ? at->pattern : nullptr, at, 0, 0, false, false, 0};
  if (at == nullptr || at->test == test_none) {
    st.at = nullptr;
    return st;
  }
  const lang_section_pattern_type* p = at->pattern;
  const uint64_t pl = p->prefixlen, sl = p->suffixlen, nl = p->namelen;
  switch (at->test) {
    case test_none:
      break;
    case test_suffix:
      st.min_len = pl + sl;
      break;
    case test_rest:
      st.min_len = sl;
      break;
    case test_whole:
      st.min_len = pl > sl ? pl : sl;
      break;
  }
  // The name's end when the rest has a literal end; the literal start's
  // last byte when the whole pattern is tried.
  if (sl != 0) {
    st.probed = true;
    st.from_end = true;
    st.probe = 1;
    st.byte = p->name[nl - 1];
  } else if (at->test == test_whole && pl != 0) {
    st.probed = true;
    st.probe = pl - 1;
    st.byte = p->name[pl - 1];
  }
  return st;
}

bool worth_testing(const match_plan::step& st, const char* name, size_t len) {
  if (len < st.min_len) return false;
  if (!st.probed) return true;
  return name[st.from_end ? len - st.probe : st.probe] == st.byte;
}

// The plan of F for the COUNT nodes NODES; not valid when it has too many
// steps (the nodes are then tried one by one).  A pattern whose
// EXCLUDE_FILE list names F matches none of F's sections: it takes no step.
void plan_for(match_plan* plan, const prefix_node* const* nodes, uint32_t count,
              lang_input_statement_type* f) {
  plan->valid = false;
  plan->count = 0;
  for (uint32_t k = 0; k < count; ++k) {
    for (const prefix_wild* e = nodes[k]->wilds; e != nullptr; e = e->next) {
      lang_wild_statement_type* w = e->wild;
      if (!file_admitted(w, f)) continue;
      const uint32_t steps = w->section_list == nullptr ? 1 : e->pattern_count;
      if (steps > match_plan::max_steps - plan->count) return;
      if (w->section_list == nullptr) {
        plan->steps[plan->count++] = step_for(w, nullptr);
        continue;
      }
      for (uint32_t i = 0; i < e->pattern_count; i++) {
        const pattern_at_node* at = &e->patterns[i];
        if (at->pattern->exclude_name_list != nullptr &&
            lang_file_in_list(at->pattern->exclude_name_list, f))
          continue;
        plan->steps[plan->count++] = step_for(w, at);
      }
    }
  }
  plan->valid = true;
}

// What try_wilds does at each node of the plan, for SEC (LEN bytes of
// name) of F: whether some statement matched.
[[gnu::always_inline]] inline bool run_plan(const match_plan& plan, lang_input_statement_type* f,
                                            asection* sec, size_t len) {
  const char* name = sec->name;
  bool matched = false;
  for (uint32_t k = 0; k < plan.count; ++k) {
    const match_plan::step& st = plan.steps[k];
    if (st.at != nullptr && (!worth_testing(st, name, len) || !matches_at_node(*st.at, name, len)))
      continue;
    add_matcher(st.wild, sec, st.pattern, f);
    matched = true;
  }
  return matched;
}

// The sections of one input that matching met, and the first ones no
// statement matched: kept here while the input is matched, then stored in
// its summary.
struct section_tally {
  uint32_t seen = 0;
  uint32_t unmatched = 0;
  asection* list[lang_match_summary::max_unmatched];

  void note(asection* sec, bool matched) {
    seen++;
    if (matched) [[likely]]
      return;
    if (unmatched < lang_match_summary::max_unmatched) list[unmatched] = sec;
    unmatched++;
  }
  void store(lang_match_summary* summary) const {
    summary->matched = seen - unmatched;
    summary->unmatched = unmatched;
    for (uint32_t k = 0; k < unmatched && k < lang_match_summary::max_unmatched; k++)
      summary->unmatched_list[k] = list[k];
  }
};

template <typename Word>
bool same_word(const char* a, const char* b) {
  Word x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return x == y;
}

bool same_start(const char* name, size_t len, const char* prev, size_t looked) {
  // A shorter name ends where PREV goes on.
  if (len + 1 < looked) return false;
  // Whole words, then the last bytes as one word that may overlap the
  // words before (two overlapping pieces when fewer than a word).
  if (looked >= 8) {
    for (; looked > 8; looked -= 8, name += 8, prev += 8)
      if (!same_word<uint64_t>(name, prev)) return false;
    return same_word<uint64_t>(name + looked - 8, prev + looked - 8);
  }
  if (looked >= 4)
    return same_word<uint32_t>(name, prev) &&
           same_word<uint32_t>(name + looked - 4, prev + looked - 4);
  if (looked >= 2)
    return same_word<uint16_t>(name, prev) &&
           same_word<uint16_t>(name + looked - 2, prev + looked - 2);
  return looked == 0 || *name == *prev;
}

// How many section records on matching asks for.
constexpr size_t records_ahead = 6;

}  // namespace

void lang_spec_match(lang_input_statement_type* f) {
  lang_match_summary* summary = &f->match_summary;
  *summary = lang_match_summary{};
  if (f->flags.symbols_only || f->the_kam == nullptr) return;
  summary->abfd = f->the_kam;
  summary->changes = f->the_kam->section_list_changes;
  const prefix_node* top = root();
  // Matching adds no statement to the tree.
  const bool top_listed = top->wilds != nullptr;
  // Two walks are kept: the sections of a file of groups alternate
  // between a ".group" and the group's member, and each would otherwise
  // walk again for the other.
  walk_memo memos[2];
  match_plan plans[2];
  walk_memo* memo = &memos[0];
  match_plan* plan = &plans[0];
  walk_memo* other_memo = &memos[1];
  match_plan* other_plan = &plans[1];
  section_tally tally;
  for (asection* sec = f->the_kam->sections; sec != nullptr; sec = sec->next) {
    // A file's section records are mostly made one after the other: the
    // one a few places on is asked for on that guess (a wrong guess costs
    // a prefetch that was not needed).
    __builtin_prefetch(reinterpret_cast<const char*>(sec) + records_ahead * sizeof(asection));
    const char* name = sec->name;
    if (name == nullptr) {
      tally.note(sec, false);
      continue;
    }
    const size_t len = strlen(name);
    bool matched = top_listed && try_wilds(top, f, sec, len);
    if (memo->name == nullptr || !same_start(name, len, memo->name, memo->looked)) {
      // The other walk, or else a new one in its place.
      std::swap(memo, other_memo);
      std::swap(plan, other_plan);
      if (memo->name == nullptr || !same_start(name, len, memo->name, memo->looked)) {
        memo->name = name;
        memo->count = 0;
        const prefix_node* n = top;
        size_t i = 0;
        bool overflow = false;
        for (; i <= len; ++i) {
          n = find_child(n, name[i]);
          if (n == nullptr) break;
          if (n->wilds == nullptr) continue;
          if (memo->count < walk_memo::max_nodes) {
            memo->nodes[memo->count++] = n;
            continue;
          }
          // Too many nodes to keep: the rest are tried as the walk meets
          // them, after the kept ones, and nothing is reused.
          if (!overflow) {
            for (uint32_t k = 0; k < memo->count; ++k)
              matched |= try_wilds(memo->nodes[k], f, sec, len);
            overflow = true;
          }
          matched |= try_wilds(n, f, sec, len);
        }
        // The walk looked at name[0..i], or at the whole name and its end.
        memo->looked = i <= len ? i + 1 : len + 1;
        if (overflow) {
          memo->name = nullptr;
          tally.note(sec, matched);
          continue;
        }
        plan_for(plan, memo->nodes, memo->count, f);
      }
    }
    if (plan->valid)
      matched |= run_plan(*plan, f, sec, len);
    else
      for (uint32_t k = 0; k < memo->count; ++k) matched |= try_wilds(memo->nodes[k], f, sec, len);
    tally.note(sec, matched);
  }
  tally.store(summary);
}

namespace {

// Calls VISIT for every input that matching looks at, in matching order.
template <typename Visit>
void for_each_matched_input(Visit visit) {
  for (lang_input_statement_type* f = file_chain.head; f != nullptr; f = f->next) {
    kam* abfd = f->the_kam;
    if (abfd != nullptr && abfd->kind == kam_kind_archive) {
      for (kam* m = kam_open_next_member(abfd, nullptr); m != nullptr;
           m = kam_open_next_member(abfd, m))
        if (m->user_data != nullptr) visit(static_cast<lang_input_statement_type*>(m->user_data));
    } else {
      visit(f);
    }
  }
}

// Everything the last matching depended on besides the script: each input
// it looked at with its handle, and that handle's list of sections as it
// stood (its ends, its length and its count of changes, which every
// section made, renamed or taken out moves).  Equal inputs and an
// unchanged prefix tree give equal matches.  The sections themselves are
// not read again: a quarter of a million of them lie cold in memory.
struct input_shape {
  const lang_input_statement_type* input;
  const kam* abfd;
  const asection* first;
  const asection* last;
  uint32_t count;
  uint32_t changes;
  bool symbols_only;
};

struct matched_inputs {
  std::vector<input_shape> inputs;  // in matching order
  uint64_t generation = 0;          // prefix_generation then; 0 for none recorded
} last_matching;

input_shape shape_of(const lang_input_statement_type* f) {
  const kam* abfd = f->the_kam;
  input_shape shape{f, abfd, nullptr, nullptr, 0, 0, f->flags.symbols_only != 0};
  if (abfd != nullptr) {
    shape.first = abfd->sections;
    shape.last = abfd->section_last;
    shape.count = abfd->section_count;
    shape.changes = abfd->section_list_changes;
  }
  return shape;
}

// Whether the recorded shape WAS is F's shape as it is now.
bool shape_unchanged(const input_shape& was, const lang_input_statement_type* f) {
  const input_shape now = shape_of(f);
  return was.abfd == now.abfd && was.symbols_only == now.symbols_only &&
         was.first == now.first && was.last == now.last && was.count == now.count &&
         was.changes == now.changes;
}

// The inputs of the last matching whose sections changed since, in
// matching order; false when the inputs themselves are not the same.
bool changed_inputs(std::vector<lang_input_statement_type*>* changed) {
  const std::vector<input_shape>& was = last_matching.inputs;
  size_t k = 0;
  bool same_inputs = true;
  for_each_matched_input([&](lang_input_statement_type* f) {
    if (!same_inputs) return;
    if (k == was.size() || was[k].input != f) {
      same_inputs = false;
      return;
    }
    if (!shape_unchanged(was[k], f)) changed->push_back(f);
    k++;
  });
  return same_inputs && k == was.size();
}

// The wild statements from FIRST on that lang_walk_statements visits, in
// its order.
void wilds_collect(lang_statement_union_type* s, std::vector<lang_wild_statement_type*>* out) {
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.kind) {
      case STMT_CONSTRUCTORS:
        wilds_collect(constructor_list.head, out);
        break;
      case STMT_OUTPUT_SECTION:
        if (s->output_section_statement.constraint != -1)
          wilds_collect(s->output_section_statement.children.head, out);
        break;
      case STMT_WILD:
        out->push_back(&s->wild_statement);
        wilds_collect(s->wild_statement.children.head, out);
        break;
      case STMT_GROUP:
        wilds_collect(s->group_statement.children.head, out);
        break;
      default:
        break;
    }
  }
}

// Matches the inputs CHANGED (in matching order) again, the others keeping
// their matches: every wild statement's list ends as a matching afresh
// would make it, the matches of each input in the input's place.  False,
// with nothing changed, when that cannot be done.
bool rematch_changed(lang_statement_union_type* first,
                     const std::vector<lang_input_statement_type*>& changed) {
  std::vector<lang_wild_statement_type*> wilds;
  wilds_collect(first, &wilds);
  // A statement that matching knows but the walk does not reach (in an
  // output section its constraint dropped) keeps its old matches when
  // matching afresh, and is matched again after them: that is left to the
  // full rematch.
  if (wilds.size() != prefix_wild_count) return false;
  // The old lists are set aside while the changed inputs are matched.
  std::vector<lang_statement_list_type> old(wilds.size());
  for (size_t k = 0; k < wilds.size(); k++) {
    lang_wild_statement_type* w = wilds[k];
    old[k] = w->matching_sections;
    lang_stmt_list_start(&w->matching_sections);
    w->match_file = nullptr;
  }
  std::vector<bool> is_changed(last_matching.inputs.size());
  for (lang_input_statement_type* f : changed) {
    is_changed[f->match_order] = true;
    lang_spec_match(f);
  }
  // Merged by input: the new matches of an input go where its old ones
  // were, which return to the spare list.
  for (size_t k = 0; k < wilds.size(); k++) {
    lang_wild_statement_type* w = wilds[k];
    lang_statement_union_type* fresh = w->matching_sections.head;
    lang_statement_list_type merged;
    lang_stmt_list_start(&merged);
    lang_statement_union_type* spare = w->spare_matchers;
    for (lang_statement_union_type *m = old[k].head, *next; m != nullptr; m = next) {
      next = m->header.next;
      const uint32_t order = m->header.extra;
      while (fresh != nullptr && fresh->header.extra < order) {
        lang_statement_union_type* after = fresh->header.next;
        fresh->header.next = nullptr;
        lang_stmt_list_append(&merged, fresh);
        fresh = after;
      }
      if (is_changed[order]) {
        m->header.next = spare;
        spare = m;
      } else {
        m->header.next = nullptr;
        lang_stmt_list_append(&merged, m);
      }
    }
    if (fresh != nullptr) {
      *merged.tail = fresh;
      merged.tail = w->matching_sections.tail;
    }
    w->matching_sections = merged;
    if (merged.head == nullptr) lang_stmt_list_start(&w->matching_sections);
    w->spare_matchers = spare;
  }
  return true;
}

}  // namespace

void lang_wilds_resolve() {
  last_matching.inputs.clear();
  inputs_in_match_order.clear();
  // The records are sized once.  Matching looks at the files of the chain
  // and at archive members that are inputs of the link, so their sum
  // bounds them (untouched room costs no memory).
  size_t inputs = 0;
  for (const lang_input_statement_type* f = file_chain.head; f != nullptr; f = f->next) inputs++;
  for (const kam* abfd = link_info.inputs; abfd != nullptr;
       abfd = static_cast<const kam*>(abfd->link_data))
    inputs++;
  last_matching.inputs.reserve(inputs);
  inputs_in_match_order.reserve(inputs);
  uint32_t order = 0;
  for_each_matched_input([&order](lang_input_statement_type* f) {
    f->match_order = order++;
    inputs_in_match_order.push_back(f);
    lang_spec_match(f);
    last_matching.inputs.push_back(shape_of(f));
  });
  last_matching.generation = prefix_generation;
}

void lang_wilds_rematch(lang_statement_union_type* first) {
  std::vector<lang_input_statement_type*> changed;
  const bool same_inputs =
      last_matching.generation == prefix_generation && changed_inputs(&changed);
  if (!same_inputs || (!changed.empty() && !rematch_changed(first, changed))) {
    lang_walk_statements(lang_wild_reset_cb, first);
    lang_wilds_resolve();
  }
  // The record has served: a later rematch matches afresh.
  std::vector<input_shape>().swap(last_matching.inputs);
  last_matching.generation = 0;
}

void lang_wild_reset_cb(lang_statement_union_type* s) {
  if (s->header.kind != STMT_WILD) return;
  lang_wild_statement_type* w = &s->wild_statement;
  // The matchers go to the spare list, for the next matching to take.
  if (w->matching_sections.head != nullptr) {
    *w->matching_sections.tail = w->spare_matchers;
    w->spare_matchers = w->matching_sections.head;
  }
  lang_stmt_list_start(&w->matching_sections);
  w->match_file = nullptr;
}

// --- Sorting ------------------------------------------------------------------------------

namespace {

void sort_section_walk(lang_statement_union_type* s) {
  if (s->header.kind != STMT_WILD) return;
  lang_wild_statement_type* w = &s->wild_statement;
  for (lang_section_pattern_type* p = w->section_list; p != nullptr; p = p->next) {
    if (p->name != nullptr && (strcmp(p->name, ".init") == 0 || strcmp(p->name, ".fini") == 0))
      continue;
    if (link_args.sort_section == sort_section_by_name) {
      if (p->sorted == sort_none) p->sorted = sort_by_name;
      else if (p->sorted == sort_by_alignment) p->sorted = sort_by_alignment_name;
    } else {
      if (p->sorted == sort_none) p->sorted = sort_by_alignment;
      else if (p->sorted == sort_by_name) p->sorted = sort_by_name_alignment;
    }
    w->any_specs_sorted = true;
  }
}

}  // namespace

void lang_sort_section_apply(lang_statement_union_type* first) {
  if (link_args.sort_section != sort_section_by_name &&
      link_args.sort_section != sort_section_by_alignment)
    return;
  lang_walk_statements(sort_section_walk, first);
}

void lang_sorted_tree_emit(lang_wild_statement_type* w, lang_wild_tree_node* tree,
                           lang_output_section_statement_type* os) {
  // In order without recursion: a degenerate tree is as deep as it is long.
  lang_wild_tree_node* stack_small[64];
  lang_wild_tree_node** stack = stack_small;
  size_t cap = 64, top = 0;
  lang_wild_tree_node* n = tree;
  while (n != nullptr || top != 0) {
    while (n != nullptr) {
      if (top == cap) {
        auto** bigger = static_cast<lang_wild_tree_node**>(must_malloc(cap * 2 * sizeof *stack));
        memcpy(bigger, stack, cap * sizeof *stack);
        if (stack != stack_small) free(stack);
        stack = bigger;
        cap *= 2;
      }
      stack[top++] = n;
      n = n->left;
    }
    n = stack[--top];
    lang_wild_tree_node* right = n->right;
    lang_section_attach(&w->children, n->section, n->pattern, w->section_flag_list, os);
    n = right;
  }
  if (stack != stack_small) free(stack);
}

int lang_section_ctor_priority(const asection* sec) {
  const char* name = sec->name;
  if (name == nullptr) return -1;
  const char* dot = strrchr(name, '.');
  if (dot == nullptr || dot[1] < '0' || dot[1] > '9') return -1;
  uint64_t prio = 0;
  for (const char* p = dot + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    prio = prio * 10 + static_cast<uint64_t>(*p - '0');
    if (prio >= (static_cast<uint64_t>(1) << 32)) prio = static_cast<uint64_t>(1) << 32;
  }
  if (dot == name + 6 && (strncmp(name, ".ctors", 6) == 0 || strncmp(name, ".dtors", 6) == 0)) {
    if (prio > 65535) return -1;
    prio = 65535 - prio;
  }
  if (prio >= (static_cast<uint64_t>(1) << 31)) return -1;
  return static_cast<int>(prio);
}

// --- Walks ------------------------------------------------------------------------------

namespace {

void keep_mark_cb(lang_statement_union_type* s) {
  if (s->header.kind != STMT_WILD || !s->wild_statement.keep_sections) return;
  for (lang_statement_union_type* m = s->wild_statement.matching_sections.head; m != nullptr;
       m = m->header.next)
    m->input_matcher.section->flags |= KAM_SEC_KEEP;
}

}  // namespace

void lang_keep_mark_walk(lang_statement_union_type* first) {
  lang_walk_statements(keep_mark_cb, first);
}

bool lang_discard_walk(lang_statement_union_type* first, lang_output_section_statement_type* os) {
  bool readonly = true;
  for (lang_statement_union_type* s = first; s != nullptr; s = s->header.next) {
    switch (s->header.kind) {
      case STMT_WILD:
        for (lang_statement_union_type* m = s->wild_statement.matching_sections.head;
             m != nullptr; m = m->header.next) {
          asection* sec = m->input_matcher.section;
          if (section_is_unique(sec, os)) continue;
          if (sec->output_section == nullptr && (sec->flags & KAM_SEC_READONLY) == 0)
            readonly = false;
        }
        break;
      case STMT_GROUP:
        if (!lang_discard_walk(s->group_statement.children.head, os)) readonly = false;
        break;
      case STMT_CONSTRUCTORS:
        if (!lang_discard_walk(constructor_list.head, os)) readonly = false;
        break;
      default:
        break;
    }
  }
  return readonly;
}

void lang_relro_content_walk(lang_statement_union_type* first, bool* has_relro) {
  // From DATA_SEGMENT_ALIGN to DATA_SEGMENT_RELRO_END.
  struct walker {
    static bool names_token(const exp_tree_node* t, int token) {
      if (t == nullptr) return false;
      switch (t->type.node_class) {
        case etree_binary:
          return t->type.token == token || names_token(t->binary.lhs, token) ||
                 names_token(t->binary.rhs, token);
        case etree_trinary:
          return names_token(t->trinary.cond, token) || names_token(t->trinary.lhs, token) ||
                 names_token(t->trinary.rhs, token);
        case etree_unary:
          return t->type.token == token || names_token(t->unary.child, token);
        case etree_assign:
        case etree_provide:
        case etree_provided:
          return names_token(t->assign.src, token);
        default:
          return false;
      }
    }
    static bool matched_relro(lang_statement_union_type* m) {
      for (; m != nullptr; m = m->header.next) {
        asection* sec;
        if (m->header.kind == STMT_INPUT_MATCHER) sec = m->input_matcher.section;
        else if (m->header.kind == STMT_INPUT_SECTION) sec = m->input_section.section;
        else continue;
        asection* out = sec->output_section;
        if (out != nullptr && out->owner == link_info.output &&
            (sec->flags & KAM_SEC_EXCLUDE) == 0 && (sec->flags & KAM_SEC_ALLOC) != 0 &&
            (sec->flags & (KAM_SEC_THREAD_LOCAL | KAM_SEC_LOAD)) != KAM_SEC_THREAD_LOCAL &&
            sec->size != 0)
          return true;
      }
      return false;
    }
    static bool walk(lang_statement_union_type* s, bool* inside, bool* flag) {
      for (; s != nullptr; s = s->header.next) {
        switch (s->header.kind) {
          case STMT_ASSIGNMENT:
            if (!*inside && names_token(s->assignment_statement.exp, DATA_SEGMENT_ALIGN))
              *inside = true;
            else if (*inside &&
                     names_token(s->assignment_statement.exp, DATA_SEGMENT_RELRO_END))
              return true;
            break;
          case STMT_OUTPUT_SECTION:
            if (s->output_section_statement.constraint != -1 &&
                walk(s->output_section_statement.children.head, inside, flag))
              return true;
            break;
          case STMT_GROUP:
            if (walk(s->group_statement.children.head, inside, flag)) return true;
            break;
          case STMT_WILD:
            if (!*inside) break;
            // What the statement matched: the matchers left and, once it
            // is bound, the statements of the sections it took.
            if (matched_relro(s->wild_statement.matching_sections.head) ||
                matched_relro(s->wild_statement.children.head)) {
              *flag = true;
              return true;
            }
            break;
          default:
            break;
        }
      }
      return false;
    }
  };
  bool inside = false;
  walker::walk(first, &inside, has_relro);
}

// --- Admission ----------------------------------------------------------------------------

bool lang_section_discarded(const asection* sec) {
  return (sec->flags & KAM_SEC_EXCLUDE) != 0 ||
         ((sec->flags & KAM_SEC_GROUP) != 0 && link_info.resolve_section_groups) ||
         ((sec->flags & KAM_SEC_DEBUGGING) != 0 &&
          (link_info.strip == kam_strip_debugger || link_info.strip == kam_strip_all)) ||
         ((sec->flags & KAM_SEC_ALLOC) == 0 && link_config.no_section_header);
}

bool lang_section_excluded_p(asection* sec, lang_output_section_statement_type* os) {
  const bool discard =
      lang_section_discarded(sec) || (os->name[0] == '/' && strcmp(os->name, "/DISCARD/") == 0);
  if (discard) {
    if (sec->output_section == nullptr)
      sec->output_section = kam_abs_section();
    else if (sec->output_section != kam_abs_section() &&
             link_info.non_contiguous_regions_warnings)
      msg_stderr("%P:%pS: warning: --enable-non-contiguous-regions makes section `%pA' from "
                 "`%pB' match /DISCARD/ clause.\n",
                 nullptr, sec, sec->owner);
    return true;
  }
  if (sec->output_section != nullptr) {
    if (!link_info.non_contiguous_regions) return true;
    if (sec->output_section == kam_abs_section() || sec->output_section == os->kam_section)
      return true;
    if (link_info.non_contiguous_regions_warnings && os->kam_section != nullptr)
      msg_stderr("%P:%pS: warning: --enable-non-contiguous-regions may change behaviour for "
                 "section `%pA' from `%pB' (assigned to %pA, but additional match: %pA)\n",
                 nullptr, sec, sec->owner, sec->output_section, os->kam_section);
    return false;
  }
  return false;
}

void lang_out_stmt_make_section(lang_output_section_statement_type* os, flagword flags) {
  if (strcmp(os->name, "/DISCARD/") == 0)
    msg_stderr("%F%P: illegal use of `%s' section\n", os->name);
  kam* out = link_info.output;
  if (out == nullptr) LANG_INTERNAL_ERROR();
  asection* s = nullptr;
  if (!os->dup_output) s = kam_find_section(out, os->name);
  else s = os->kam_section;
  if (s == nullptr) s = kam_create_section_with_flags(out, os->name, flags);
  if (s == nullptr)
    msg_stderr("%F%P: output format %s cannot represent section called %s: %E\n",
               out->target->name, os->name);
  os->kam_section = s;
  s->output_section = s;
  s->output_offset = 0;
  kam_section_rare* rare = kam_section_rare_for(s);
  if (rare == nullptr) must_fail_alloc(sizeof *rare);
  rare->user_data = os;
  lang_exp_make_sections(os->addr_tree);
  lang_exp_make_sections(os->load_base);
  if (os->section_alignment != nullptr) {
    kam_vma align = exp_eval_vma(os->section_alignment, os, ~static_cast<kam_vma>(0),
                                 "section alignment");
    if (align != ~static_cast<kam_vma>(0)) {
      uint32_t power = 0;
      while (align > 1) {
        align >>= 1;
        ++power;
      }
      s->alignment_power = power;
    }
  }
}

void lang_exp_make_sections(exp_tree_node* t) {
  while (t != nullptr) {
    switch (t->type.node_class) {
      case etree_binary:
        lang_exp_make_sections(t->binary.lhs);
        t = t->binary.rhs;
        continue;
      case etree_trinary:
        lang_exp_make_sections(t->trinary.cond);
        lang_exp_make_sections(t->trinary.lhs);
        t = t->trinary.rhs;
        continue;
      case etree_unary:
        t = t->unary.child;
        continue;
      case etree_assert:
        t = t->assert_s.child;
        continue;
      case etree_assign:
      case etree_provide:
      case etree_provided:
        t = t->assign.src;
        continue;
      case etree_name: {
        if ((t->type.token != ADDR && t->type.token != LOADADDR) || t->name.name == nullptr)
          return;
        lang_output_section_statement_type* os =
            lang_out_stmt_find(t->name.name, 0, LANG_OS_LOOKUP);
        if (os == nullptr || os->kam_section != nullptr) return;
        if (os == abs_output_section) return;
        lang_out_stmt_make_section(os, statement_flags(os));
        return;
      }
      default:
        return;
    }
  }
}

void lang_bind_inputs_to_outputs(lang_statement_union_type* first, const char* target,
                                 lang_output_section_statement_type* os) {
  bind_walk(first, target, os);
}

void lang_wild_tree_reset() {
  prefix_root = nullptr;
  prefix_wild_count = 0;
  prefix_generation++;
  lang_common_os = nullptr;
}

lang_input_statement_type* lang_matched_input(const lang_input_matcher_type* m) {
  return lang_input_in_match_order(m->header.extra);
}

lang_input_statement_type* lang_input_in_match_order(uint32_t order) {
  return order < inputs_in_match_order.size() ? inputs_in_match_order[order] : nullptr;
}

void lang_wild_reset_for_tests() {
  std::vector<lang_input_statement_type*>().swap(inputs_in_match_order);
  prefix_root = nullptr;
  prefix_wild_count = 0;
  prefix_generation++;
  lang_unique_section_list = nullptr;
  lang_archive_separator = ':';
  lang_common_os = nullptr;
}
