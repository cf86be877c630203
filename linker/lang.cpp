/*
 * Builds the tree of statements a link works from and keeps the input files, output sections,
 * output name and undefined names that go with it. Storage comes from two growing stacks, while
 * output-section statements live inside the entries of a hash table keyed by name. New statements
 * join the list stat_ptr points at, so push_stat_ptr and pop_stat_ptr decide where in the tree
 * they land; input files and output sections are also linked on chains of their own.
 * lang_engine_setup must run before statements are added, because it starts the lists, points
 * stat_ptr at the root and makes the table.
 */
#include "linker/lang.h"

#include <cstdlib>
#include <cstring>

#include "linker/front_hooks.h"
#include "linker/messages.h"
#include "objfile/errors.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "support/alloc.h"
#include "support/grow_stack.h"

// --- Process-wide state ---------------------------------------------------------

lang_statement_list_type* stat_ptr;
lang_statement_list_type statement_list;
// Linked through next_real_file in order of creation by lang_input_stmt_build. file_chain links
// the same type of statement through next, so one statement can be on both.
lang_input_chain_type input_file_chain;
lang_input_chain_type file_chain;
// The tail holds the address of the last statement's next field, or of head while the list is
// empty; out_section_entry_make relies on this to find the previous statement.
lang_os_list_type lang_os_list;
lang_input_statement_type* first_file;
lang_output_section_statement_type* abs_output_section;
lang_statement_list_type constructor_list;
bool lang_has_input_file;

const char* lang_sysroot = "";
lang_input_remap_fn lang_input_remap;

const char* output_filename = "a.out";
bool output_filename_set;

const char* entry_symbol_name;
bool entry_from_cmdline;
// Newest first, since lang_undef_enter pushes at the head.
lang_undef_name* lang_undef_list;

uint32_t lang_output_arch;
uint64_t lang_output_mach;

namespace {

grow_stack stat_stack;
grow_stack aux_stack;
bool stacks_begun;

// The values of stat_ptr to return to, innermost last; saved_count is the number in use.
lang_statement_list_type* saved_lists[LANG_STAT_STACK_SIZE];
int saved_count;

// Once true, names coming from a script no longer replace output_filename.
bool output_name_from_cmdline;

// The output-section table: statements by name; entries of one name follow
// each other on their chain, oldest first, and the first one knows the last.
struct out_section_entry {
  // Has to stay the first member: table entries are cast to out_section_entry and back without
  // adjusting the pointer.
  kam_hash_entry root;
  lang_output_section_statement_type s;
  out_section_entry* last_of_name;
  bool namesakes;  // another entry has the name
};
// Entries are raw table memory filled in by hand, and no destructor is run on them here.
static_assert(std::is_trivially_destructible_v<out_section_entry>);

kam_hash_table lang_out_stmt_table;
// Tells whether the table has been set up and not yet disposed of, so that set-up and teardown
// dispose of it once.
bool os_table_live;

// The table's entry maker. Making an entry has effects beyond the table: the statement is appended
// to the list open at that moment and to lang_os_list, so the place where a section is first
// created fixes its place in the tree.
kam_hash_entry* out_section_entry_make(kam_hash_entry* entry, kam_hash_table* table,
                                       const char* name) {
  if (entry == nullptr) {
    entry = static_cast<kam_hash_entry*>(kam_hash_table_alloc(table, sizeof(out_section_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = kam_hash_entry_construct(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto* e = reinterpret_cast<out_section_entry*>(entry);
  // Leaves s.name null, which is how lang_out_stmt_find tells an entry it has just made from one
  // already in use.
  memset(&e->s, 0, sizeof e->s);
  e->last_of_name = e;
  e->namesakes = false;
  lang_output_section_statement_type* os = &e->s;
  os->header.kind = STMT_OUTPUT_SECTION;
  lang_stmt_list_start(&os->children);
  lang_stmt_list_start(&os->sort_children);
  os->block_value = 1;
  lang_stmt_list_append(stat_ptr, reinterpret_cast<lang_statement_union_type*>(os));
  // Steps back from the tail to the statement that contains it. With A last on the list, the tail
  // is &A->next, and taking off the offset of next gives A. This must happen before the tail moves
  // on.
  os->prev = lang_os_list.tail == &lang_os_list.head
                 ? nullptr
                 : reinterpret_cast<lang_output_section_statement_type*>(
                       reinterpret_cast<char*>(lang_os_list.tail) -
                       offsetof(lang_output_section_statement_type, next));
  *lang_os_list.tail = os;
  lang_os_list.tail = &os->next;
  return entry;
}

// Valid just for statements embedded in a table entry; a statement allocated in another way would
// yield a stray pointer.
out_section_entry* entry_of(lang_output_section_statement_type* os) {
  return reinterpret_cast<out_section_entry*>(reinterpret_cast<char*>(os) -
                                              offsetof(out_section_entry, s));
}

// Looks no further than the next link, so it depends on namesakes being adjacent on the chain.
// Comparing hashes first spares most string comparisons.
out_section_entry* next_of_same_name(out_section_entry* e) {
  kam_hash_entry* n = e->root.next;
  if (n == nullptr || n->hash != e->root.hash || strcmp(n->string, e->root.string) != 0)
    return nullptr;
  return reinterpret_cast<out_section_entry*>(n);
}

// A wanted constraint of 0 accepts any that is not negative; other values must be equal. So have 2
// fits want 0, but have -1 does not, and have 0 does not fit want 2.
bool constraint_fits(int have, int want) { return have == want || (want == 0 && have >= 0); }

void name_statement(out_section_entry* e, const char* name, int constraint, int create) {
  e->s.name = name;
  e->s.constraint = constraint;
  e->s.dup_output = create == LANG_OS_CREATE_NEW || constraint == SPECIAL;
}

// A new entry for the existing name of FIRST, linked right after AFTER.
out_section_entry* add_same_name(out_section_entry* first, out_section_entry* after) {
  // Calls the entry maker directly, because a lookup would return the existing entry. The key,
  // hash, chain link and table counters below therefore have to be filled in by hand.
  kam_hash_entry* made = lang_out_stmt_table.make_entry(nullptr, &lang_out_stmt_table, first->root.string);
  if (made == nullptr) msg_stderr("%F%P: failed creating section `%s': %E\n", first->root.string);
  auto* e = reinterpret_cast<out_section_entry*>(made);
  // next_of_same_name compares both the hash and the string, so the two must match those of the
  // first entry.
  e->root.string = first->root.string;
  e->root.hash = first->root.hash;
  e->root.next = after->root.next;
  after->root.next = &e->root;
  lang_out_stmt_table.entry_count++;
  lang_out_stmt_table.changes++;
  // Correct because AFTER is the last namesake on both paths of lang_out_stmt_find. Only the first
  // entry's last_of_name is kept up to date.
  first->last_of_name = e;
  first->namesakes = true;
  e->namesakes = true;
  return e;
}

void* stack_chunk_alloc(uint64_t size) { return must_malloc(size); }
void stack_chunk_free(void* chunk) { free(chunk); }

constexpr uint64_t small_block_bytes = 8192;

void begin_stacks() {
  // The small-record block is carved from stat_stack, so a remainder from an earlier stack must
  // not be used with the new one.
  lang_small_records = {nullptr, 0};
  grow_stack_begin(&stat_stack, 1000, GROW_STACK_DEFAULT_ALIGN, stack_chunk_alloc,
                   stack_chunk_free);
  grow_stack_begin(&aux_stack, 0, GROW_STACK_DEFAULT_ALIGN, stack_chunk_alloc, stack_chunk_free);
  stacks_begun = true;
}

}  // namespace

// --- Allocation and lists ---------------------------------------------------------

void* lang_pool_alloc(uint64_t size) {
  // Starts the stacks on first use, so strings and records can be allocated before
  // lang_engine_setup.
  if (!stacks_begun) begin_stacks();
  return grow_stack_alloc(&stat_stack, size);
}

lang_small_block lang_small_records;

// Whatever was left of the previous block is given up; records already handed out from it stay
// where they are.
void lang_small_block_refill() {
  lang_small_records.next = static_cast<char*>(lang_pool_alloc(small_block_bytes));
  lang_small_records.left = small_block_bytes;
}

void* lang_pool_calloc(uint64_t size) {
  void* p = lang_pool_alloc(size);
  memset(p, 0, size);
  return p;
}

// Copies exactly N bytes without looking for a terminator, so S must have at least N readable
// bytes.
char* lang_pool_strndup(const char* s, uint64_t n) {
  auto* p = static_cast<char*>(lang_pool_alloc(n + 1));
  memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

char* lang_pool_strdup(const char* s) { return lang_pool_strndup(s, strlen(s)); }

char* lang_pool_concat(const char* a, const char* b) {
  const size_t la = strlen(a);
  const size_t lb = strlen(b);
  auto* p = static_cast<char*>(lang_pool_alloc(la + lb + 1));
  memcpy(p, a, la);
  // The extra byte brings B's terminator along: "-l" and "m" give 2 + 1 + 1 = 4 bytes.
  memcpy(p + la, b, lb + 1);
  return p;
}

void* lang_aux_pool_alloc(uint64_t size) {
  if (!stacks_begun) begin_stacks();
  return grow_stack_alloc(&aux_stack, size);
}

// An empty list's tail points at its own head, so the first append sets head without a special
// case. For the same reason a list copied by plain assignment while empty would append into the
// original.
void lang_stmt_list_start(lang_statement_list_type* list) {
  list->head = nullptr;
  list->tail = &list->head;
}


// The record is zeroed, so fields and flags a caller does not set read as zero or null. SIZE must
// cover the whole concrete statement type, not just the header.
lang_statement_union_type* lang_stmt_new(lang_stmt_kind kind, uint64_t size,
                                         lang_statement_list_type* list) {
  auto* s = static_cast<lang_statement_union_type*>(lang_pool_calloc(size));
  s->header.kind = kind;
  lang_stmt_list_append(list, s);
  return s;
}

void push_stat_ptr(lang_statement_list_type* list) {
  // Scripts, groups and output sections nest statement lists; deeper
  // nesting than the stack holds is a mistake in the input, not in vk.
  if (saved_count >= LANG_STAT_STACK_SIZE)
    msg_stderr("%F%P: error: statement lists nested too deeply (at most %d levels of "
               "groups, output sections and included scripts)\n",
               LANG_STAT_STACK_SIZE);
  saved_lists[saved_count++] = stat_ptr;
  stat_ptr = list;
}

void pop_stat_ptr() {
  // A pop without a matching push is an error in the program rather than in the input, hence the
  // abort.
  if (saved_count <= 0) msg_internal_abort(__FILE__, __LINE__, "void pop_stat_ptr(void)");
  stat_ptr = saved_lists[--saved_count];
}

// --- Walking ---------------------------------------------------------------------------

void lang_walk_statements(lang_statement_visitor fn, lang_statement_union_type* first) {
  // Visits a statement before its children and reads the next link after both, so statements that
  // FN appends further on are visited too. FN must leave the current statement alive.
  for (lang_statement_union_type* s = first; s != nullptr; s = s->header.next) {
    fn(s);
    switch (s->header.kind) {
      case STMT_CONSTRUCTORS:
        // The constructor list is shared, so its statements are visited once for each CONSTRUCTORS
        // statement met.
        lang_walk_statements(fn, constructor_list.head);
        break;
      case STMT_OUTPUT_SECTION:
        // A section with constraint -1 is itself passed to FN, but its contents are skipped.
        if (s->output_section_statement.constraint != -1)
          lang_walk_statements(fn, s->output_section_statement.children.head);
        break;
      case STMT_WILD:
        lang_walk_statements(fn, s->wild_statement.children.head);
        break;
      case STMT_GROUP:
        lang_walk_statements(fn, s->group_statement.children.head);
        break;
      case STMT_SECTION_ADDRESS:
      case STMT_ASSIGNMENT:
      case STMT_DATA:
      case STMT_FILL:
      case STMT_INPUT_SECTION:
      case STMT_INPUT_FILE:
      case STMT_INSERT:
      case STMT_OUTPUT_FILE:
      case STMT_PADDING:
      case STMT_RELOC:
      case STMT_TARGET:
      case STMT_OBJECT_SYMBOLS:
        break;
      default:
        // A new statement kind has to be listed above, even if it has no children, or the walk
        // stops here.
        LANG_INTERNAL_ERROR();
    }
  }
}

void lang_walk_all_statements(lang_statement_visitor fn) {
  lang_walk_statements(fn, statement_list.head);
}

// --- Input-file statements --------------------------------------------------------------

lang_input_statement_type* lang_input_stmt_add(const char* name, input_file_kind kind,
                                               const char* target) {
  // Replaces the prefix with the sysroot: with a sysroot of "/opt/root", "=/lib/crt1.o" becomes
  // "/opt/root/lib/crt1.o". No script name is passed on, so such a file gets no extra search path.
  if (name != nullptr && (name[0] == '=' || strncmp(name, "$SYSROOT", 8) == 0)) {
    const char* rest = name[0] == '=' ? name + 1 : name + 8;
    char* full = lang_pool_concat(lang_sysroot, rest);
    const unsigned saved = input_flags.sysrooted;
    // Building the statement reads the global input_flags, so the flag is cleared for that call
    // and put back afterwards.
    input_flags.sysrooted = 0;
    lang_input_statement_type* s = lang_input_stmt_build(full, kind, target, nullptr);
    input_flags.sysrooted = saved;
    return s;
  }
  const char* script = front_hooks.current_script_name != nullptr
                           ? front_hooks.current_script_name()
                           : nullptr;
  return lang_input_stmt_build(name, kind, target, script);
}

lang_input_statement_type* lang_input_stmt_build(const char* name, input_file_kind kind,
                                                 const char* target, const char* from_file) {
  // Set before remapping, so an input that is then dropped still counts, as does the marker made
  // by lang_engine_setup.
  lang_has_input_file = true;
  if (name != nullptr && lang_input_remap != nullptr) {
    name = lang_input_remap(name);
    // The input was dropped: no statement exists and no list has changed, so callers must be ready
    // for null.
    if (name == nullptr) return nullptr;
  }
  auto* p = reinterpret_cast<lang_input_statement_type*>(
      lang_stmt_new(STMT_INPUT_FILE, sizeof(lang_input_statement_type), stat_ptr));
  p->target = target;
  // Inherited flags come first; the switch then adds those of the kind on top.
  input_flags_copy_inherited(&p->flags, &input_flags);

  switch (kind) {
    case INPUT_KIND_LIBRARY:
      // ":libz.a" gives the file name "libz.a" with exact_name set, while a lone ":" is kept as an
      // ordinary name. The local symbol name keeps the colon, here "-l:libz.a".
      if (name[0] == ':' && name[1] != '\0') {
        p->filename = name + 1;
        p->flags.exact_name = 1;
      } else {
        p->filename = name;
      }
      p->local_sym_name = lang_pool_concat("-l", name);
      p->flags.library_search = 1;
      p->flags.search_dirs = 1;
      p->flags.real_file = 1;
      break;
    case INPUT_KIND_SYMBOLS_ONLY:
      p->filename = p->local_sym_name = name;
      p->flags.symbols_only = 1;
      p->flags.real_file = 1;
      break;
    case INPUT_KIND_MARKER:
      p->filename = p->local_sym_name = name;
      // real_file stays unset, so lang_visit_inputs and lang_visit_files pass over a marker.
      p->flags.search_dirs = 1;
      break;
    case INPUT_KIND_FAKE:
      p->filename = p->local_sym_name = name;
      break;
    case INPUT_KIND_SEARCH_FILE:
      p->filename = p->local_sym_name = name;
      // A relative name met in a script also gets that script's directory as a search path. For
      // "scripts/sub/a.ld" the length is 12 up to and including the last slash, then 11 once
      // trailing slashes are cut, giving "scripts/sub"; for "a.ld" it is 0, giving ".".
      if (from_file != nullptr && name[0] != '/') {
        const char* slash = strrchr(from_file, '/');
        size_t len = slash != nullptr ? static_cast<size_t>(slash - from_file) + 1 : 0;
        while (len > 0 && from_file[len - 1] == '/') --len;
        p->extra_search_path = len == 0 ? "." : lang_pool_strndup(from_file, len);
      }
      p->flags.search_dirs = 1;
      p->flags.real_file = 1;
      break;
    case INPUT_KIND_FILE:
      p->filename = p->local_sym_name = name;
      p->flags.real_file = 1;
      break;
    default:
      LANG_INTERNAL_ERROR();
  }

  *input_file_chain.tail = p;
  // Statements of every kind join this chain, whether or not they name a real file.
  input_file_chain.tail = &p->next_real_file;
  return p;
}

namespace {

// Depth first from S; *LAST is the statement last passed.
bool walk_to_input(lang_statement_union_type* s, lang_statement_union_type* start,
                   lang_statement_union_type** last) {
  for (; s != nullptr; s = s->header.next) {
    // START is exempt, since it may itself be an input file and the search is for the one after
    // it. True ends the walk at all levels of the recursion, leaving *LAST as it was.
    if (s != start && s->header.kind == STMT_INPUT_FILE) return true;
    *last = s;
    lang_statement_union_type* children = nullptr;
    if (s->header.kind == STMT_GROUP)
      children = s->group_statement.children.head;
    else if (s->header.kind == STMT_OUTPUT_SECTION)
      children = s->output_section_statement.children.head;
    else if (s->header.kind == STMT_WILD)
      children = s->wild_statement.children.head;
    if (children != nullptr && walk_to_input(children, start, last)) return true;
  }
  return false;
}

}  // namespace

lang_statement_union_type* lang_last_input_stmt(lang_statement_union_type* stmt) {
  // Gives the last statement before the next input file, or the last one reached if no input
  // follows. For input A, assignment B, input C, starting at A gives B; if C came straight after
  // A, the result would be A itself.
  lang_statement_union_type* last = stmt;
  walk_to_input(stmt, stmt, &last);
  return last;
}

void lang_visit_inputs(lang_input_visitor fn) {
  // The link is read after FN returns, so inputs appended during the visit are visited as well.
  for (lang_input_statement_type* f = input_file_chain.head; f != nullptr; f = f->next_real_file)
    if (f->flags.real_file) fn(f);
}

void lang_visit_files(lang_input_visitor fn) {
  for (lang_input_statement_type* f = file_chain.head; f != nullptr; f = f->next)
    if (f->flags.real_file) fn(f);
}

// --- Output-section statements ------------------------------------------------------------

lang_output_section_statement_type* lang_out_stmt_find(const char* name, int constraint,
                                                       int create) {
  // (The table is only looked up, never walked: its keys take the quick
  // hash that section tables use.)
  out_section_entry* first = nullptr;
  // Returns the statement with this name and a fitting constraint, making one if CREATE is not
  // zero. The table lookup yields the oldest entry of the name; later ones are reached from it
  // along the chain.
  if (name == nullptr) {
    first = reinterpret_cast<out_section_entry*>(
        kam_hash_find(&lang_out_stmt_table, name, create != 0, true));
  } else {
    size_t length;
    const uint64_t h = kam_section_name_hash(name, &length);
    first = reinterpret_cast<out_section_entry*>(
        kam_hash_find_hashed(&lang_out_stmt_table, name, h, length, create != 0, true));
  }
  if (first == nullptr) {
    // Without CREATE a miss is an ordinary answer; with it, a missing entry means creation failed,
    // which is fatal.
    if (create != 0) msg_stderr("%F%P: failed creating section `%s': %E\n", name);
    return nullptr;
  }
  // The lookup has just made this entry, so it takes the requested constraint without any
  // matching. The name is the table's key, not the caller's pointer.
  if (first->s.name == nullptr) {
    name_statement(first, first->root.string, constraint, create);
    return &first->s;
  }
  out_section_entry* after;
  // These requests get a statement of their own even if a fitting one exists. A plain lookup for
  // SPECIAL still goes through the search below.
  if (create == LANG_OS_CREATE_NEW || (create != 0 && constraint == SPECIAL)) {
    after = first->last_of_name;
  } else {
    after = first;
    for (out_section_entry* e = first; e != nullptr; e = next_of_same_name(e)) {
      if (constraint_fits(e->s.constraint, constraint)) return &e->s;
      // When nothing fits, AFTER ends on the last namesake, which keeps the entries oldest first
      // when a new one is linked in.
      after = e;
    }
    if (create == 0) return nullptr;
  }
  out_section_entry* e = add_same_name(first, after);
  name_statement(e, first->root.string, constraint, create);
  return &e->s;
}

lang_output_section_statement_type* lang_out_stmt_next_same_name(
    lang_output_section_statement_type* stmt, int constraint) {
  // Carries on from STMT without looking at STMT itself, so lang_out_stmt_find followed by
  // repeated calls yields the fitting statements in order of creation.
  for (out_section_entry* e = next_of_same_name(entry_of(stmt)); e != nullptr;
       e = next_of_same_name(e))
    if (constraint_fits(e->s.constraint, constraint)) return &e->s;
  return nullptr;
}

lang_output_section_statement_type* lang_out_stmt_of_section(const asection* sec) {
  return static_cast<lang_output_section_statement_type*>(kam_section_rare_of(sec).user_data);
}

lang_output_section_statement_type* lang_out_stmt_find_named_like(const asection* sec) {
  // The statement the section was made for answers when it is the only one
  // of its name.
  if (lang_output_section_statement_type* own = lang_out_stmt_of_section(sec)) {
    const out_section_entry* e = entry_of(own);
    // With namesakes the section's own statement might not be the oldest that fits, so the full
    // search decides. The pointers are compared first to save a strcmp.
    if (!e->namesakes && own->name != nullptr &&
        (own->name == sec->name || strcmp(own->name, sec->name) == 0))
      return constraint_fits(own->constraint, 0) ? own : nullptr;
  }
  return lang_out_stmt_find(sec->name, 0, LANG_OS_LOOKUP);
}

// --- Output file ---------------------------------------------------------------------------

void lang_output_stmt_add() {
  auto* s = lang_stmt_add<lang_output_statement_type>(STMT_OUTPUT_FILE);
  // Takes the name as it stands now; a later lang_output_name_set does not alter a statement
  // already added.
  s->name = output_filename;
}

void lang_output_name_set(const char* name, bool from_script) {
  // The command line wins over a script in either order, and among command-line names the last one
  // wins. NAME is kept without copying, so it must outlive its use as output_filename.
  if (!(from_script && output_name_from_cmdline)) {
    output_filename = name;
    if (!from_script) output_name_from_cmdline = true;
  }
  // Set even when a script's name was passed over, because an explicit name is then already in
  // force.
  output_filename_set = true;
}

// --- Undefined names ----------------------------------------------------------------------

void lang_undef_enter(const char* name) {
  auto* n = static_cast<lang_undef_name*>(lang_pool_alloc(sizeof(lang_undef_name)));
  n->name = lang_pool_strdup(name);
  n->next = lang_undef_list;
  lang_undef_list = n;
  // Before the symbol table exists the name is merely recorded on the list; no symbol is made for
  // it here.
  if (link_info.hash == nullptr) return;
  kam_link_hash_entry* h = kam_link_symbol_find(link_info.hash, n->name, true, true, false);
  if (h == nullptr) msg_stderr("%F%P: kam_link_hash_lookup failed: %E\n");
  // A symbol that already has a state keeps it. Entering a name twice thus adds two list nodes but
  // queues the symbol once.
  if (h->type == link_sym_fresh) {
    h->type = link_sym_undefined;
    h->undef_owner = nullptr;
    h->regular_ref = 1;
    kam_link_queue_undefined(link_info.hash, h);
  }
}

// --- Set-up -------------------------------------------------------------------------------------

void lang_engine_setup(bool object_only) {
  // With OBJECT_ONLY, stacks already begun are kept, and so is what was allocated on them.
  if (!object_only || !stacks_begun) begin_stacks();
  stat_ptr = &statement_list;
  saved_count = 0;
  if (os_table_live) kam_hash_table_dispose(&lang_out_stmt_table);
  if (!kam_hash_table_setup_sized(&lang_out_stmt_table, out_section_entry_make, sizeof(out_section_entry),
                                  61))
    msg_stderr("%F%P: can not create hash table: %E\n");
  os_table_live = true;

  // The lists must be started before the marker and "*ABS*" are made below, as both append to
  // them.
  lang_stmt_list_start(&statement_list);
  input_file_chain.head = nullptr;
  input_file_chain.tail = &input_file_chain.head;
  file_chain.head = nullptr;
  file_chain.tail = &file_chain.head;
  lang_os_list.head = nullptr;
  lang_os_list.tail = &lang_os_list.head;
  lang_stmt_list_start(&constructor_list);

  lang_wild_tree_reset();
  // Made first, so the marker heads both statement_list and input_file_chain, and first_file is a
  // fixed point in front of the real inputs.
  first_file = lang_input_stmt_add(nullptr, INPUT_KIND_MARKER, nullptr);
  // The first output section made, so it heads lang_os_list and has a null prev.
  abs_output_section = lang_out_stmt_find("*ABS*", 0, LANG_OS_CREATE);
  abs_output_section->kam_section = kam_abs_section();
  msg_as_needed_clear();
  lang_regions_reset();
}

// Output-section statements live in the table's entries, so pointers to them, including
// abs_output_section and lang_os_list, must not be followed after this. Statements on the stacks
// are left alone.
void lang_engine_teardown() {
  if (os_table_live) kam_hash_table_dispose(&lang_out_stmt_table);
  os_table_live = false;
}

void lang_reset_for_tests() {
  lang_engine_teardown();
  if (stacks_begun) {
    grow_stack_release_to(&stat_stack, nullptr);
    grow_stack_release_to(&aux_stack, nullptr);
    // Makes the next allocation begin the stacks again. The small-record block is emptied too,
    // since its memory belonged to stat_stack.
    stacks_begun = false;
    lang_small_records = {nullptr, 0};
  }
  stat_ptr = nullptr;
  saved_count = 0;
  lang_stmt_list_start(&statement_list);
  // Each chain's tail has to point back at its own head; a null tail would make the next append
  // write through a null pointer.
  input_file_chain = {nullptr, &input_file_chain.head};
  file_chain = {nullptr, &file_chain.head};
  lang_os_list = {nullptr, &lang_os_list.head};
  lang_stmt_list_start(&constructor_list);
  first_file = nullptr;
  abs_output_section = nullptr;
  lang_has_input_file = false;
  lang_regions_reset();
  lang_wild_reset_for_tests();
  lang_output_reset_for_tests();
  lang_segment_starts = nullptr;
  lang_statement_iteration = 0;
  lang_sysroot = "";
  lang_input_remap = nullptr;
  front_hooks.current_script_name = nullptr;
  output_filename = "a.out";
  output_filename_set = false;
  output_name_from_cmdline = false;
  entry_symbol_name = nullptr;
  entry_from_cmdline = false;
  lang_undef_list = nullptr;
  lang_output_arch = 0;
  lang_output_mach = 0;
}
