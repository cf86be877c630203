/*
 * Builds version patterns, groups them into version nodes or a dynamic list, and answers which
 * pattern matches a symbol name. Patterns are first chained newest first, then a node is made from
 * its global and local chains and enrolled under a name, which hashes its literals, checks it
 * against earlier nodes and appends it to link_info.version_info. Library code holds only a
 * pattern list, so the matcher maps the list's address back to its hashed head before searching.
 * Nodes must be enrolled before another version can name them as a dependency. The node list,
 * version counter and address index are shared state and are reset together.
 */
#include "linker/lang_version.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "linker/emulation.h"
#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/hash.h"
#include "objfile/services.h"
#include "support/demangle.h"
#include "support/wildcard.h"

const char* lang_version_current_lang;
kam_dynamic_list** lang_dynlist_target = &link_info.dynamic_list;

namespace {

// Counts only nodes with a name, so the first named version gets number 1.
uint32_t named_versions;
lang_name_list* distinct_names;

bool same_case_insensitive(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b)))
      return false;
  // The loop stops when either string ends, so equality here means that both ended together.
  return *a == *b;
}

// C is accepted in either case, but C++ and Java must be spelled exactly. An unknown language is
// reported and then treated as C, so the caller still gets a usable mask.
uint32_t language_mask(const char* language) {
  if (language == nullptr || same_case_insensitive(language, "C")) return lang_version_c;
  if (strcmp(language, "C++") == 0) return lang_version_cplus;
  if (strcmp(language, "Java") == 0) return lang_version_java;
  msg_stderr("%X%P: unknown language `%s' in version information\n", language);
  return lang_version_c;
}

// Valid only because base is the first member of lang_version_node, and only for nodes made by
// lang_version_node_make. A null pointer stays null.
lang_version_node* node_of(symbol_version_node* n) {
  return reinterpret_cast<lang_version_node*>(n);
}

// The mask replaces a modulo and needs bucket_count to be a power of two, so callers make sure
// that buckets exist first.
uint32_t bucket_of(const lang_pattern_head* head, const char* text) {
  return static_cast<uint32_t>(kam_hash_string(text)) & (head->bucket_count - 1);
}

// The first literal pattern of HEAD with TEXT and exactly language MASK.
symbol_version_pattern* find_literal(const lang_pattern_head* head, const char* text,
                                     uint32_t mask) {
  if (head->buckets == nullptr) return nullptr;
  for (lang_pattern_chain* c = head->buckets[bucket_of(head, text)]; c != nullptr; c = c->next)
    if (c->pattern->mask == mask && strcmp(c->pattern->text, text) == 0) return c->pattern;
  return nullptr;
}

// Pattern lists of the registered nodes by address, so that the matcher
// the library calls with a list finds its head at once.
struct head_slot {
  const symbol_version_pattern* list;
  lang_pattern_head* head;
};
// Open-addressed table with linear probing, in which a null list marks a free slot.
head_slot* head_index;
uint32_t head_index_size;  // a power of two, or 0
uint32_t head_index_used;

uint32_t slot_of(const symbol_version_pattern* list, uint32_t size) {
  auto v = reinterpret_cast<uintptr_t>(list);
  return static_cast<uint32_t>((v >> 4) * 0x9e3779b97f4a7c15ull >> 32) & (size - 1);
}

// Probing ends because the table is kept at most half full. A list already present has its entry
// overwritten.
void index_put(head_slot* table, uint32_t size, const symbol_version_pattern* list,
               lang_pattern_head* head) {
  uint32_t i = slot_of(list, size);
  while (table[i].list != nullptr && table[i].list != list) i = (i + 1) & (size - 1);
  table[i] = {list, head};
}

void index_head(lang_pattern_head* head) {
  // An empty list cannot be stored, since a null key would read as a free slot.
  if (head->list == nullptr) return;
  // Grows before the table would be more than half full: 64 slots hold 32 entries, and the 33rd
  // doubles the size. Slots depend on the size, so existing entries are put in again.
  if ((head_index_used + 1) * 2 > head_index_size) {
    uint32_t size = head_index_size == 0 ? 64 : head_index_size * 2;
    auto* table = static_cast<head_slot*>(lang_pool_calloc(sizeof(head_slot) * size));
    for (uint32_t i = 0; i < head_index_size; ++i)
      if (head_index[i].list != nullptr)
        index_put(table, size, head_index[i].list, head_index[i].head);
    head_index = table;
    head_index_size = size;
  }
  index_put(head_index, head_index_size, head->list, head);
  ++head_index_used;
}

// HEAD of the pattern LIST among the registered nodes and the dynamic list.
lang_pattern_head* head_of_list(symbol_version_pattern* list) {
  // A probe that reaches a free slot proves that the list is not registered. The dynamic lists are
  // not in the index and are compared directly afterwards.
  if (head_index_size != 0) {
    for (uint32_t i = slot_of(list, head_index_size); head_index[i].list != nullptr;
         i = (i + 1) & (head_index_size - 1))
      if (head_index[i].list == list) return head_index[i].head;
  }
  kam_dynamic_list* d = link_info.dynamic_list;
  if (d != nullptr && d->head.list == list) return &d->head;
  if (lang_dynlist_target != nullptr && *lang_dynlist_target != nullptr &&
      (*lang_dynlist_target)->head.list == list)
    return &(*lang_dynlist_target)->head;
  return nullptr;
}

// Both heads must be prepared, because literals are looked up in the other head's buckets and
// wildcards in its remaining chain. Text and language must both agree, so the same text in C and
// C++ is no duplicate. A wildcard that merely covers a literal is not reported.
void check_duplicates(lang_pattern_head* mine, lang_pattern_head* other) {
  for (symbol_version_pattern* p = mine->list; p != nullptr; p = p->next) {
    if (p->literal) {
      if (find_literal(other, p->text, p->mask) != nullptr)
        msg_stderr("%X%P: duplicate expression `%s' in version information\n", p->text);
    } else {
      for (lang_pattern_chain* c = other->remaining; c != nullptr; c = c->next)
        if (c->pattern->mask == p->mask && strcmp(c->pattern->text, p->text) == 0) {
          msg_stderr("%X%P: duplicate expression `%s' in version information\n", p->text);
          break;
        }
    }
  }
}

}  // namespace

// Puts a new pattern in front of the list and returns the new head. With literal set, the text is
// taken as it stands, wildcards and backslashes included. Unless escapes have to be removed, the
// caller's string is stored without a copy and must outlive the pattern.
symbol_version_pattern* lang_version_pattern_make(symbol_version_pattern* list,
                                                  const char* text, const char* language,
                                                  bool literal) {
  auto* p = static_cast<symbol_version_pattern*>(lang_pool_calloc(sizeof(symbol_version_pattern)));
  p->next = list;
  if (literal) {
    p->text = text;
    p->literal = 1;
  } else {
    bool wild = false, escaped = false;
    for (const char* s = text; *s != '\0'; ++s) {
      if (*s == '\\' && s[1] != '\0') {
        escaped = true;
        ++s;
      } else if (*s == '?' || *s == '*' || *s == '[') {
        wild = true;
        break;
      }
    }
    // A wildcard pattern keeps its backslashes, because vk_fnmatch interprets them during
    // matching.
    if (wild) {
      p->text = text;
    } else {
      // Without an unescaped wildcard the pattern is an exact name, so its escapes are removed and
      // it can be hashed: a\*b becomes the literal a*b.
      if (escaped) {
        char* out = lang_pool_strdup(text);
        char* w = out;
        for (const char* s = text; *s != '\0'; ++s) {
          if (*s == '\\' && s[1] != '\0') ++s;
          *w++ = *s;
        }
        *w = '\0';
        p->text = out;
      } else {
        p->text = text;
      }
      p->literal = 1;
    }
  }
  p->mask = language_mask(language);
  // The emulation's hook has the last word, and what it returns is what the caller gets as the new
  // head.
  return emul_call_version_pattern(p);
}

// The globals and locals are recorded both in the library's record and in the heads. The two must
// stay the same lists, since the matcher finds a head by its list's address.
lang_version_node* lang_version_node_make(symbol_version_pattern* globals,
                                          symbol_version_pattern* locals) {
  auto* n = static_cast<lang_version_node*>(lang_pool_calloc(sizeof(lang_version_node)));
  n->base.globals = globals;
  n->base.locals = locals;
  n->base.match = lang_version_match_list;
  n->global_head.list = globals;
  n->local_head.list = locals;
  n->name_indx = -1;
  return n;
}

// Splits the list into hashed literals and a chain of wildcards, and collects the languages in
// use. It runs once per head, so patterns linked into the list later go unseen unless the head is
// replaced.
void lang_version_hashes_prepare(lang_pattern_head* head) {
  if (head->prepared) return;
  head->prepared = true;
  uint32_t literals = 0;
  head->mask = 0;
  for (symbol_version_pattern* p = head->list; p != nullptr; p = p->next) {
    head->mask |= p->mask;
    if (p->literal) ++literals;
  }
  lang_pattern_chain** tail = &head->remaining;
  if (literals != 0) {
    // Keeps the buckets at most half as many literals as slots: 20 literals need 40, so the size
    // goes 16, 32, 64.
    uint32_t n = 16;
    while (n < literals * 2 && n < (1u << 30)) n *= 2;
    head->bucket_count = n;
    head->buckets =
        static_cast<lang_pattern_chain**>(lang_pool_calloc(sizeof(lang_pattern_chain*) * n));
  }
  for (symbol_version_pattern* p = head->list; p != nullptr; p = p->next) {
    auto* c = static_cast<lang_pattern_chain*>(lang_pool_alloc(sizeof(lang_pattern_chain)));
    c->pattern = p;
    c->next = nullptr;
    if (p->literal) {
      // The list runs newest first: putting each in front leaves older ones first.
      lang_pattern_chain** b = &head->buckets[bucket_of(head, p->text)];
      c->next = *b;
      *b = c;
    } else {
      *tail = c;
      // Wildcards are appended, so unlike the literals they keep the list's own order.
      tail = &c->next;
    }
  }
}

// Registers a node under its name, where null means the anonymous version. A duplicate tag is
// reported but the node is still added, while a forbidden mix with an anonymous node leaves it out
// altogether.
void lang_version_node_enroll(const char* name, lang_version_node* node,
                              lang_version_dep* deps) {
  if (name == nullptr) name = "";
  symbol_version_node* first = link_info.version_info;
  if (first != nullptr) {
    const char* first_name = node_of(first)->name;
    // Looking at the first node is enough, because an anonymous node is accepted only as the sole
    // one.
    if (*name != '\0' && *first_name != '\0') {
      for (symbol_version_node* t = first; t != nullptr; t = t->next)
        if (strcmp(node_of(t)->name, name) == 0)
          msg_stderr("%X%P: duplicate version tag `%s'\n", name);
    } else {
      msg_stderr("%X%P: anonymous version tag cannot be combined with other version tags\n");
      return;
    }
  }
  // Must come before the duplicate checks, which read the buckets. Each side is compared with the
  // opposite side of earlier nodes only, as the new node is not linked yet.
  lang_version_hashes_prepare(&node->global_head);
  lang_version_hashes_prepare(&node->local_head);
  for (symbol_version_node* t = first; t != nullptr; t = t->next) {
    check_duplicates(&node->global_head, &node_of(t)->local_head);
    check_duplicates(&node->local_head, &node_of(t)->global_head);
  }
  node->deps = deps;
  node->name = name;
  // The library's view of the node: its name and dependencies.
  node->base.name = name;
  symbol_version_dep** dep_tail = &node->base.deps;
  for (lang_version_dep* d = deps; d != nullptr; d = d->next) {
    auto* v = static_cast<symbol_version_dep*>(lang_pool_calloc(sizeof(symbol_version_dep)));
    // A dependency that was not found stays in the list with a null node.
    v->node = d->version_needed != nullptr ? &d->version_needed->base : nullptr;
    *dep_tail = v;
    dep_tail = &v->next;
  }
  node->vernum = *name != '\0' ? ++named_versions : 0;
  // Appending keeps the nodes in registration order, in step with vernum.
  symbol_version_node** tail = &link_info.version_info;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = &node->base;
  index_head(&node->global_head);
  index_head(&node->local_head);
}

// Searches only nodes already enrolled, so a version must be defined before another depends on it.
// A miss is reported and still yields an entry, with version_needed null.
lang_version_dep* lang_version_dep_add(lang_version_dep* list, const char* name) {
  auto* d = static_cast<lang_version_dep*>(lang_pool_calloc(sizeof(lang_version_dep)));
  d->next = list;
  for (symbol_version_node* t = link_info.version_info; t != nullptr; t = t->next)
    if (strcmp(node_of(t)->name, name) == 0) {
      d->version_needed = node_of(t);
      return d;
    }
  msg_stderr("%X%P: unable to find version dependency `%s'\n", name);
  return d;
}

// Finds the next pattern that matches name. A null previous starts the search, and passing the
// last result continues it. Literals come first, in the order C, C++, Java, followed by wildcards
// in list order.
symbol_version_pattern* lang_version_lookup_symbol(lang_pattern_head* head,
                                                   symbol_version_pattern* previous,
                                                   const char* name) {
  if (!head->prepared) lang_version_hashes_prepare(head);
  // The C form: the name without the output format's symbol prefix.
  const char* c_form = name;
  kam* out = link_info.output;
  // With the prefix character _, the symbol _foo is matched as foo in C patterns, while the
  // demangler still gets the full name.
  if (out != nullptr && out->target != nullptr && out->target->symbol_prefix_char != 0 &&
      static_cast<unsigned char>(name[0]) == out->target->symbol_prefix_char)
    c_form = name + 1;
  // Demangling is done only for languages that occur in the list. A null result means the name has
  // no such form, and patterns of that language other than * are skipped.
  char* cxx_form = (head->mask & lang_version_cplus) != 0
                       ? kam_demangle_symbol_name(link_info.output, name,
                                                  DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_ANSI)
                       : nullptr;
  char* java_form = (head->mask & lang_version_java) != 0
                        ? kam_demangle_symbol_name(link_info.output, name, DEMANGLE_JAVA)
                        : nullptr;
  const char* forms[3] = {c_form, cxx_form, java_form};
  const uint32_t masks[3] = {lang_version_c, lang_version_cplus, lang_version_java};
  symbol_version_pattern* found = nullptr;

  if ((previous == nullptr || previous->literal) && head->buckets != nullptr) {
    int start = 0;
    // Resumes after the language of the previous literal: 1 after C, 2 after C++, and 3 after
    // Java, which goes straight to the wildcards.
    if (previous != nullptr)
      start = previous->mask == lang_version_c ? 1 : previous->mask == lang_version_cplus ? 2 : 3;
    for (int i = start; i < 3 && found == nullptr; ++i)
      if ((head->mask & masks[i]) != 0 && forms[i] != nullptr)
        found = find_literal(head, forms[i], masks[i]);
  }
  if (found == nullptr) {
    lang_pattern_chain* c = head->remaining;
    // Continues just behind the previous wildcard. If it is not in this chain, the walk ends at
    // null and nothing is found.
    if (previous != nullptr && !previous->literal) {
      while (c != nullptr && c->pattern != previous) c = c->next;
      if (c != nullptr) c = c->next;
    }
    for (; c != nullptr && found == nullptr; c = c->next) {
      symbol_version_pattern* p = c->pattern;
      if (p->text == nullptr) continue;
      // A bare * matches whatever its language, even if the symbol could not be demangled.
      if (strcmp(p->text, "*") == 0) {
        found = p;
        break;
      }
      const char* form = p->mask == lang_version_cplus ? forms[1]
                         : p->mask == lang_version_java ? forms[2]
                                                        : forms[0];
      if (form != nullptr && vk_fnmatch(p->text, form, 0) == 0) found = p;
    }
  }
  // The demangled strings belong to this function, and the result points to a pattern, not into
  // them.
  free(cxx_form);
  free(java_form);
  return found;
}

// A list with no known head is searched through a temporary one, which is prepared again on each
// call.
symbol_version_pattern* lang_version_match_list(symbol_version_pattern* list,
                                                symbol_version_pattern* previous,
                                                const char* name) {
  lang_pattern_head* head = head_of_list(list);
  if (head != nullptr) return lang_version_lookup_symbol(head, previous, name);
  lang_pattern_head temp{};
  temp.list = list;
  return lang_version_lookup_symbol(&temp, previous, name);
}

// Puts patterns in front of an existing dynamic list, or creates the list if the slot is empty.
// Null patterns leave an existing list alone but still create an empty one.
void lang_dynlist_extend(kam_dynamic_list** slot, symbol_version_pattern* patterns) {
  if (*slot != nullptr) {
    symbol_version_pattern* last = patterns;
    if (last == nullptr) return;
    while (last->next != nullptr) last = last->next;
    last->next = (*slot)->head.list;
    // The old hash covers only the old patterns, so a fresh, unprepared head replaces it and is
    // hashed at the next look-up.
    lang_pattern_head fresh{};
    fresh.list = patterns;
    (*slot)->head = fresh;
    return;
  }
  auto* d = static_cast<kam_dynamic_list*>(lang_pool_calloc(sizeof(kam_dynamic_list)));
  d->head.list = patterns;
  d->match = lang_version_match_list;
  *slot = d;
}

// The trailing * makes these wildcards, matched against demangled names. They go to the link's own
// dynamic list, whatever lang_dynlist_target points to.
void lang_dynlist_cxx_typeinfo() {
  symbol_version_pattern* p = nullptr;
  p = lang_version_pattern_make(p, "typeinfo name for*", "C++", false);
  p = lang_version_pattern_make(p, "typeinfo for*", "C++", false);
  lang_dynlist_extend(&link_info.dynamic_list, p);
}

void lang_dynlist_cxx_new_delete() {
  symbol_version_pattern* p = nullptr;
  p = lang_version_pattern_make(p, "operator new*", "C++", false);
  p = lang_version_pattern_make(p, "operator delete*", "C++", false);
  lang_dynlist_extend(&link_info.dynamic_list, p);
}

bool lang_distinct_name_listed(const char* name) {
  for (lang_name_list* n = distinct_names; n != nullptr; n = n->next)
    if (strcmp(n->name, name) == 0) return true;
  return false;
}

// Each text is kept once, as a copy, so the caller may reuse its buffer.
void lang_distinct_name_add(const char* name) {
  if (lang_distinct_name_listed(name)) return;
  auto* n = static_cast<lang_name_list*>(lang_pool_alloc(sizeof(lang_name_list)));
  n->name = lang_pool_strdup(name);
  n->next = distinct_names;
  distinct_names = n;
}

void lang_feature_keyword(const char* text) {
  const char* p = text;
  while (*p != '\0') {
    while (*p == ',' || isspace(static_cast<unsigned char>(*p))) ++p;
    const char* start = p;
    while (*p != '\0' && *p != ',' && !isspace(static_cast<unsigned char>(*p))) ++p;
    // Separators at the end of the text leave an empty word, which is skipped before the loop
    // stops.
    if (p == start) continue;
    char* word = lang_pool_strndup(start, static_cast<uint64_t>(p - start));
    if (same_case_insensitive(word, "SANE_EXPR"))
      link_config.sane_expr = true;
    else
      msg_stderr("%X%P: unknown feature `%s'\n", word);
  }
}

lang_version_node* lang_version_first() { return node_of(link_info.version_info); }

// The index must be dropped with the nodes, or a new list at a reused address could find an old
// head.
void lang_version_reset_for_tests() {
  lang_version_current_lang = nullptr;
  lang_dynlist_target = &link_info.dynamic_list;
  named_versions = 0;
  distinct_names = nullptr;
  head_index = nullptr;
  head_index_size = 0;
  head_index_used = 0;
  link_info.version_info = nullptr;
  link_info.dynamic_list = nullptr;
}
