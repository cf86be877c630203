// Statements that script constructs and some options make: data, fill,
// assignments, wild statements, groups, INSERT, PHDRS, NOCROSSREFS,
// OVERLAY and the small settings (entry, STARTUP, OUTPUT_FORMAT).

#include <cctype>
#include <cstring>

#include "linker/emulation.h"
#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/script/tokens.h"
#include "linker/settings.h"
#include "objfile/arch.h"

bool lang_constructors_sorted;
const char* lang_output_target;
lang_phdr_type* lang_phdr_list;
lang_nocrossref_type* lang_nocrossref_list;

namespace {

// Address of the link to fill next, so headers keep script order. It must be reset together with
// lang_phdr_list.
lang_phdr_type** phdr_tail = &lang_phdr_list;
bool startup_seen;

// The OVERLAY being read.
struct overlay_state {
  bool open;
  // Holds the script's address expression until the first section opens, then ADDR of that
  // section.
  exp_tree_node* address;
  exp_tree_node* subalign;
  exp_tree_node* max_size;
  lang_name_list* sections;  // newest first, by statement name
  lang_output_section_statement_type* newest;
};
overlay_state overlay;

struct overlay_member {
  overlay_member* next;
  lang_output_section_statement_type* os;
};
// The last entry is therefore the first section in the script, which lang_overlay_close relies on.
overlay_member* overlay_members;  // newest first

void byte_stmt(unsigned char c) { lang_data_stmt_add(BYTE, exp_make_int(c)); }

bool has_wildcard(const char* s) { return strpbrk(s, "?*[") != nullptr; }

}  // namespace

void lang_version_text_emit() {
  if (!linker_version_enabled) return;
  const char* texts[] = {"ZUNT vk ", "(ZUNT Pelmix) ", vk_release};
  for (const char* t : texts)
    for (const char* p = t; *p != '\0'; ++p) byte_stmt(static_cast<unsigned char>(*p));
  byte_stmt(0);
}

void lang_data_stmt_add(int type, exp_tree_node* exp) {
  auto* s = lang_stmt_add<lang_data_statement_type>(STMT_DATA);
  s->type = type;
  s->exp = exp;
}

// Emits one BYTE statement for each character after decoding escapes, then a terminating zero. A
// backslash before a character with no special meaning yields that character, and a lone backslash
// at the end of the text stands for itself.
void lang_asciz_bytes_add(const char* text) {
  const char* p = text;
  while (*p != '\0') {
    unsigned char c = static_cast<unsigned char>(*p++);
    if (c == '\\' && *p != '\0') {
      char e = *p++;
      switch (e) {
        case 't': c = '\t'; break;
        case 'r': c = '\r'; break;
        case 'n': c = '\n'; break;
        default:
          if (e >= '0' && e <= '7') {
            unsigned v = static_cast<unsigned>(e - '0');
            int digits = 1;
            while (digits < 3 && *p >= '0' && *p <= '7') {
              unsigned nv = v * 8 + static_cast<unsigned>(*p - '0');
              // For \101 the value goes 1, 8, 65 and gives one byte. For \400 it goes 4, 32, and
              // the next step would be 256, so the byte is 32 and the last 0 is emitted on its
              // own.
              if (nv > 255) break;  // the third digit is an ordinary character
              v = nv;
              ++p;
              ++digits;
            }
            c = static_cast<unsigned char>(v);
          } else {
            c = static_cast<unsigned char>(e);
          }
      }
    }
    byte_stmt(c);
  }
  byte_stmt(0);
}

// Builds a wild statement from a file spec and a section pattern list that arrives newest first.
// The list is reversed in place, so the caller's pointer no longer leads to the whole list
// afterwards. A null file spec leaves the file unrestricted.
void lang_wild_stmt_add(const lang_wildcard_spec* file, lang_section_pattern_type* sections,
                        bool keep) {
  // Back to script order.
  lang_section_pattern_type* ordered = nullptr;
  while (sections != nullptr) {
    lang_section_pattern_type* next = sections->next;
    sections->next = ordered;
    ordered = sections;
    sections = next;
  }
  auto* w = lang_stmt_add<lang_wild_statement_type>(STMT_WILD);
  for (lang_section_pattern_type* p = ordered; p != nullptr; p = p->next) {
    // An explicit request for no sorting does not count as sorted.
    if (p->sorted != sort_none && p->sorted != sort_by_none) w->any_specs_sorted = true;
    if (p->name == nullptr) continue;
    uint64_t len = strlen(p->name);
    p->namelen = len;
    // The literal lengths at both ends of the pattern: .text.*.hot has prefix 6 and suffix 4.
    // Without a wildcard both equal the full length, so the two parts may overlap.
    p->prefixlen = strcspn(p->name, "?*[");
    uint64_t suffix = 0;
    while (suffix < len && strchr("?*]", p->name[len - 1 - suffix]) == nullptr) ++suffix;
    p->suffixlen = suffix;
  }
  const char* name = file != nullptr ? file->name : nullptr;
  // A lone * is stored as a null filename, the same as no file spec. Only a name without wildcards
  // counts as naming an input file.
  if (name != nullptr && strcmp(name, "*") == 0) name = nullptr;
  if (name != nullptr && !has_wildcard(name)) lang_has_input_file = true;
  w->filename = name;
  if (file != nullptr) {
    // Reversed order implies sorting by name, even when the spec asks for no sort itself.
    w->filenames_sorted = file->sorted == sort_by_name || file->reversed;
    w->filenames_reversed = file->reversed;
    w->section_flag_list = file->section_flag_list;
    w->exclude_name_list = file->exclude_name_list;
  }
  w->section_list = ordered;
  w->keep_sections = keep;
  lang_stmt_list_start(&w->children);
  lang_stmt_list_start(&w->matching_sections);
  w->spare_matchers = nullptr;
  // This points into the statement itself, so the record cannot be copied or moved bytewise.
  w->rightmost = &w->tree;
  lang_wild_prefix_add(w);
}

void lang_address_stmt_add(const char* section_name, exp_tree_node* address,
                           lang_segment_start* segment) {
  auto* s = lang_stmt_add<lang_section_address_statement_type>(STMT_SECTION_ADDRESS);
  s->section_name = section_name;
  s->address = address;
  s->segment = segment;
}

// A name from the command line replaces whatever is set, and a later script ENTRY cannot displace
// it. Between two names of the same origin the later one wins.
void lang_entry_set(const char* name, bool from_cmdline) {
  if (from_cmdline || entry_symbol_name == nullptr || !entry_from_cmdline) {
    entry_symbol_name = name;
    entry_from_cmdline = from_cmdline;
  }
}

void lang_target_stmt_add(const char* target) {
  lang_stmt_add<lang_target_statement_type>(STMT_TARGET)->target = target;
}

void lang_map_directive(const char*) {}

void lang_fill_stmt_add(fill_type* fill) {
  lang_stmt_add<lang_fill_statement_type>(STMT_FILL)->fill = fill;
}

void lang_reloc_stmt_add(kam_reloc_code reloc, const reloc_howto_type* howto, asection* section,
                         const char* name, exp_tree_node* addend) {
  auto* r = lang_stmt_add<lang_reloc_statement_type>(STMT_RELOC);
  r->reloc = reloc;
  r->howto = howto;
  r->section = section;
  r->name = name;
  r->addend_exp = addend;
}

lang_assignment_statement_type* lang_assign_stmt_add(exp_tree_node* exp) {
  auto* a = lang_stmt_add<lang_assignment_statement_type>(STMT_ASSIGNMENT);
  a->exp = exp;
  return a;
}

// Allocates just the common header, so it suits only kinds that carry no fields of their own.
lang_statement_union_type* lang_plain_stmt_add(lang_stmt_kind kind) {
  return lang_stmt_new(kind, sizeof(lang_statement_header_type), stat_ptr);
}

// Rewrites the existing first_file record instead of adding a statement, so that record must have
// been created before a STARTUP is read.
void lang_startup_set(const char* name) {
  if (startup_seen) msg_stderr("%F%P: multiple STARTUP files\n");
  startup_seen = true;
  first_file->filename = name;
  first_file->local_sym_name = name;
  first_file->flags.real_file = 1;
}

void lang_fp_support_set(bool) {}

// A script's choice gives way to a target that is already set, while a call from elsewhere
// replaces it. The big or little name is used only if that byte order was requested and the name
// is present; otherwise def is taken.
void lang_output_format_choose(const char* def, const char* big, const char* little,
                               bool from_script) {
  if (from_script && lang_output_target != nullptr) return;
  if (link_args.endian == endian_big && big != nullptr)
    lang_output_target = big;
  else if (link_args.endian == endian_little && little != nullptr)
    lang_output_target = little;
  else
    lang_output_target = def;
}

void lang_insert_stmt_add(const char* where, bool before) {
  auto* s = lang_stmt_add<lang_insert_statement_type>(STMT_INSERT);
  s->where = where;
  s->is_before = before;
}

// Statements added from here on become children of the group, until lang_group_close pops the
// list. The two calls must be paired, or later statements land in the wrong list.
void lang_group_open() {
  auto* g = lang_stmt_add<lang_group_statement_type>(STMT_GROUP);
  lang_stmt_list_start(&g->children);
  push_stat_ptr(&g->children);
}

void lang_group_close() { pop_stat_ptr(); }

void lang_phdr_add(const char* name, exp_tree_node* type, bool filehdr, bool phdrs,
                   exp_tree_node* at, exp_tree_node* flags) {
  auto* p = static_cast<lang_phdr_type*>(lang_pool_calloc(sizeof(lang_phdr_type)));
  p->name = name;
  // The type is evaluated at once because the check below needs its number, while the load address
  // and flags stay expressions.
  p->type = exp_eval_vma(type, nullptr, 0, "program header type");
  p->filehdr = filehdr;
  p->phdrs = phdrs;
  p->at = at;
  p->flags = flags;
  constexpr kam_vma pt_load = 1;
  if (p->type == pt_load && (filehdr || phdrs)) {
    // The new header is not linked yet, so this loop sees only earlier ones. One message is
    // enough, and the header is still added after it.
    for (lang_phdr_type* q = lang_phdr_list; q != nullptr; q = q->next)
      if (q->type == pt_load && !q->filehdr && !q->phdrs) {
        msg_stderr("%X%P:%pS: PHDRS and FILEHDR are not supported when prior PT_LOAD headers "
                   "lack them\n",
                   nullptr);
        break;
      }
  }
  *phdr_tail = p;
  phdr_tail = &p->next;
}

// Shared by both ban forms, which differ only in only_first. Records go to the front, so the list
// runs newest first.
static void add_nocrossref(lang_name_list* names, bool only_first) {
  auto* n = static_cast<lang_nocrossref_type*>(lang_pool_calloc(sizeof(lang_nocrossref_type)));
  n->names = names;
  n->only_first = only_first;
  n->next = lang_nocrossref_list;
  lang_nocrossref_list = n;
  link_info.notice_all = 1;
}

void lang_crossref_ban_add(lang_name_list* names) { add_nocrossref(names, false); }
void lang_crossref_ban_to_add(lang_name_list* names) { add_nocrossref(names, true); }

// Overlays do not nest. An open one must go through lang_overlay_close, which clears the state,
// before the next begins.
void lang_overlay_open(exp_tree_node* address, exp_tree_node* subalign) {
  if (overlay.open) LANG_INTERNAL_ERROR();
  overlay = {};
  overlay_members = nullptr;
  overlay.open = true;
  overlay.address = address;
  overlay.subalign = subalign;
}

// Starts one overlay section and directs the following statements into it. While a section
// ordering script is read, the output section must already exist; its sort_children receive the
// statements and the overlay bookkeeping is skipped.
void lang_overlay_section_open(const char* name) {
  lang_output_section_statement_type* os = lang_out_stmt_find(
      name, 0, lang_in_section_ordering ? LANG_OS_LOOKUP : LANG_OS_CREATE_NEW);
  if (os == nullptr)
    msg_stderr("%F%P:%pS: error: output section '%s' must already exist\n", nullptr, name);
  lang_current_os = os;
  push_stat_ptr(lang_in_section_ordering ? &os->sort_children : &os->children);
  if (lang_in_section_ordering) return;
  // The first section takes the overlay's address and later ones take ADDR of the first, so they
  // share one start address. An address the statement already has is kept.
  if (os->addr_tree == nullptr) os->addr_tree = overlay.address;
  os->sectype = overlay_section;
  os->block_value = 1;
  os->subsection_alignment = overlay.subalign;
  os->load_base = nullptr;
  os->section_alignment = nullptr;
  os->flags = 0;
  os->align_lma_with_input = 0;
  // An empty member list marks the first section, so this must run before the member is linked in
  // below.
  if (overlay_members == nullptr) overlay.address = exp_make_name(ADDR, os->name);
  auto* m = static_cast<overlay_member*>(lang_pool_alloc(sizeof(overlay_member)));
  m->os = os;
  m->next = overlay_members;
  overlay_members = m;
  exp_tree_node* size = exp_make_name(SIZEOF, os->name);
  // Grows a nested expression, as sizes are not known yet: after .a, .b and .c it is
  // MAX(MAX(SIZEOF(.a), SIZEOF(.b)), SIZEOF(.c)).
  overlay.max_size =
      overlay.max_size == nullptr ? size : exp_make_binary(MAX_K, overlay.max_size, size);
}

// Ends one overlay section. The pop comes first so that the load symbols below are added to the
// enclosing list, after the section, and not to its children. The region set here is provisional,
// since lang_overlay_close replaces it.
void lang_overlay_section_close(fill_type* fill, lang_output_section_phdr_list* phdrs) {
  pop_stat_ptr();
  if (lang_in_section_ordering) return;
  lang_output_section_statement_type* os = lang_current_os;
  os->region = lang_default_region();
  os->fill = fill;
  os->phdrs = phdrs;
  // __load_start_N and __load_stop_N, N keeping letters, digits and '_'.
  const char* name = os->name;
  // Dropping characters can only shorten the name, so a copy of it is a large enough buffer. For
  // example .text-1 becomes text1 and gives __load_start_text1.
  char* clean = lang_pool_strdup(name);
  char* w = clean;
  for (const char* p = name; *p != '\0'; ++p)
    if (isalnum(static_cast<unsigned char>(*p)) || *p == '_') *w++ = *p;
  *w = '\0';
  char* start = lang_pool_concat("__load_start_", clean);
  char* stop = lang_pool_concat("__load_stop_", clean);
  // Both symbols are provided, not plainly assigned. The stop symbol is the load address plus the
  // size, one past the last byte.
  lang_assign_stmt_add(exp_make_provide(start, exp_make_name(LOADADDR, name), false));
  lang_assign_stmt_add(exp_make_provide(
      stop,
      exp_make_binary('+', exp_make_name(LOADADDR, name), exp_make_name(SIZEOF, name)),
      false));
}

// Applies the settings written after the overlay's closing brace to the members collected so far.
// A fill or program header list given on a section itself is kept, but the region and load region
// are set on each member.
void lang_overlay_close(exp_tree_node* lma, bool nocrossrefs, fill_type* fill,
                        const char* region_name, lang_output_section_phdr_list* phdrs,
                        const char* lma_region_name) {
  lang_region_record* lma_region = lang_region_get(lma_region_name, false);
  // When a load region is named and the run-time region is only the default, the load region
  // serves as both.
  lang_region_record* region =
      lma_region_name != nullptr && region_name != nullptr &&
              strcmp(region_name, "*default*") == 0
          ? lma_region
          : lang_region_get(region_name, false);
  if (lma != nullptr && lma_region_name != nullptr)
    msg_stderr("%X%P:%pS: section has both a load address and a load region\n", nullptr);
  if (overlay_members != nullptr) {
    lang_output_section_statement_type* newest = overlay_members->os;
    // The last section in the script moves dot past the largest member. With a start of 0x1000 and
    // sizes 0x100 and 0x300, dot becomes 0x1300 whatever the order.
    newest->update_dot = 1;
    newest->update_dot_tree =
        exp_make_assign(".", exp_make_binary('+', overlay.address, overlay.max_size), false);
  }
  lang_name_list* names = nullptr;
  for (overlay_member* m = overlay_members; m != nullptr; m = m->next) {
    lang_output_section_statement_type* os = m->os;
    if (os->fill == nullptr) os->fill = fill;
    os->region = region;
    os->lma_region = lma_region;
    if (os->phdrs == nullptr) os->phdrs = phdrs;
    // The end of the newest-first list is the first section in the script. It alone carries the
    // load address and the first_overlay_section type; the others keep the null load base from
    // lang_overlay_section_open.
    if (m->next == nullptr) {
      os->load_base = lma;
      os->sectype = first_overlay_section;
    }
    auto* n = static_cast<lang_name_list*>(lang_pool_alloc(sizeof(lang_name_list)));
    n->name = os->name;
    // Prepending while walking newest first puts the names back in script order.
    n->next = names;
    names = n;
  }
  if (nocrossrefs) lang_crossref_ban_add(names);
  overlay = {};
  overlay_members = nullptr;
}

void lang_output_arch_set(const char* name) {
  const kam_cpu_desc* cpu = kam_find_cpu_by_name(name);
  if (cpu == nullptr) msg_stderr("%F%P: unknown architecture: %s\n", name);
  lang_output_arch = cpu->arch;
  lang_output_mach = cpu->mach;
}

// Puts the file's lists, flags and overlay state back to their starting values. The tail pointer
// must follow the list head, or the next header would be linked to a record of the previous run.
void lang_stmts_reset_for_tests() {
  linker_version_enabled = false;
  lang_constructors_sorted = false;
  lang_output_target = nullptr;
  lang_phdr_list = nullptr;
  phdr_tail = &lang_phdr_list;
  lang_nocrossref_list = nullptr;
  startup_seen = false;
  overlay = {};
  overlay_members = nullptr;
  lang_in_section_ordering = false;
  lang_current_os = nullptr;
}
