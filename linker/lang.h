// The statement tree: what the linker script and the command line say,
// as one tree of statements that every later phase walks.  Statements,
// expression nodes, regions and small list nodes live in one stack
// allocator for the whole link (lang_pool_alloc) and are never freed one
// by one.  Input-file statements are also kept on two chains (every input,
// and the files that joined the link); output-section statements on a list
// in creation order and in a table by name.
#pragma once

#include <cstdint>
#include <type_traits>

#include "linker/exptree.h"
#include "linker/settings.h"
#include "objfile/hash.h"
#include "objfile/kam.h"

union lang_statement_union_type;
struct lang_output_section_statement_type;
struct lang_section_pattern_type;
struct lang_section_flag_info;  // INPUT_SECTION_FLAGS record, made by the parser
struct lang_wild_tree_node;       // node of the sort tree of a wild statement
struct lang_segment_start;        // -Ttext and the other segment options
struct ctf_dict;
struct ctf_arc_handle;

enum lang_stmt_kind : uint32_t {
  STMT_SECTION_ADDRESS = 0,
  STMT_ASSIGNMENT = 1,
  STMT_DATA = 2,
  STMT_FILL = 3,
  STMT_GROUP = 4,
  STMT_INPUT_SECTION = 5,
  STMT_INPUT_MATCHER = 6,  // only inside wildcard matching, never in the tree
  STMT_INPUT_FILE = 7,
  STMT_INSERT = 8,
  STMT_OUTPUT_SECTION = 9,
  STMT_OUTPUT_FILE = 10,
  STMT_PADDING = 11,
  STMT_RELOC = 12,
  STMT_TARGET = 13,
  STMT_WILD = 14,
  STMT_CONSTRUCTORS = 15,
  STMT_OBJECT_SYMBOLS = 16,
};

// The header every statement begins with.
struct lang_statement_header_type {
  lang_statement_union_type* next;
  uint32_t kind;   // lang_stmt_kind
  uint32_t extra;  // room one kind uses for its own (an input matcher's input)
};

// A list of statements: the first, and the link the next append writes
// (the list's own head while it is empty).
struct lang_statement_list_type {
  lang_statement_union_type* head;
  lang_statement_union_type** tail;
};

// A fill pattern: SIZE bytes, repeated.
struct fill_type {
  uint64_t size;
  unsigned char data[1];  // allocated to SIZE
};

// A list of names (file exclusions, NOCROSSREFS, region aliases, ...).
struct lang_name_list {
  lang_name_list* next;
  const char* name;
};

// --- Statements -------------------------------------------------------------------

struct lang_section_address_statement_type {
  lang_statement_header_type header;
  const char* section_name;
  exp_tree_node* address;
  lang_segment_start* segment;  // the -T<segment> option it came from, or NULL
};

struct lang_assignment_statement_type {
  lang_statement_header_type header;
  exp_tree_node* exp;  // assignment, PROVIDE or ASSERT
};

// Data statement types are the parser's tokens QUAD, SQUAD, LONG, SHORT and
// BYTE.
struct lang_data_statement_type {
  lang_statement_header_type header;
  int type;
  exp_tree_node* exp;
  kam_vma value;
  asection* output_section;
  kam_vma output_offset;
};

struct lang_fill_statement_type {
  lang_statement_header_type header;
  fill_type* fill;
  asection* output_section;
};

struct lang_group_statement_type {
  lang_statement_header_type header;
  lang_statement_list_type children;
};

struct lang_input_section_type {
  lang_statement_header_type header;
  asection* section;
  lang_section_pattern_type* pattern;  // the pattern that matched it
};

struct lang_input_statement_type;

// A matched section kept on a wild statement's matched list; its header's
// extra field holds the match order of the section's input
// (lang_matched_input gives the input).
struct lang_input_matcher_type {
  lang_statement_header_type header;
  asection* section;
  lang_section_pattern_type* pattern;  // NULL when the statement has none
};
static_assert(sizeof(lang_input_matcher_type) == 32);

// What the last wildcard matching saw of an input's sections, for the
// orphan walk: how many some wild statement matched, how many of those
// their matchers then attached or discarded, and the ones none matched
// (listed, in list order, when there are few).  Good while the input's file
// and its section list are as they were then.
struct lang_match_summary {
  static constexpr uint32_t max_unmatched = 2;
  const kam* abfd;     // the file matched; NULL: nothing recorded
  uint32_t changes;    // its section_list_changes then
  uint32_t matched;
  uint32_t placed;
  uint32_t unmatched;  // more than max_unmatched: not listed
  asection* unmatched_list[max_unmatched];
};

struct lang_input_statement_type {
  lang_statement_header_type header;
  const char* filename;          // the name used to open the file
  const char* local_sym_name;    // the name in messages and the map ("-lc")
  const char* sort_key;
  // Everything from here on is zeroed when the statement is made.
  const char* extra_search_path;  // directory of the script that named it
  kam* the_kam;                   // the open file, once opened
  ctf_arc_handle* the_ctf;        // its CTF, once read
  lang_section_flag_info* section_flag_list;
  lang_input_statement_type* next;            // file chain
  lang_input_statement_type* next_real_file;  // input chain
  const char* target;
  input_file_flags flags;
  uint32_t match_order;  // its place among the inputs of the last wildcard matching
  lang_match_summary match_summary;
};

// Section types of output sections.
enum lang_section_type : uint32_t {
  normal_section = 0,
  first_overlay_section = 1,
  overlay_section = 2,
  noload_section = 3,
  noalloc_section = 4,
  type_section = 5,
  readonly_section = 6,
  typed_readonly_section = 7,
};

// A memory region (MEMORY, REGION_ALIAS).
struct lang_region_record {
  lang_name_list name_list;  // the name, then its aliases
  lang_region_record* next;
  exp_tree_node* origin_exp;
  kam_vma origin;
  kam_size_type length;      // all ones until set
  exp_tree_node* length_exp;
  kam_vma current;
  lang_output_section_statement_type* last_os;
  flagword flags;
  flagword not_flags;
  bool had_full_message;
};

struct lang_output_section_phdr_list {
  lang_output_section_phdr_list* next;
  const char* name;
  bool used;
};

struct lang_output_section_statement_type {
  lang_statement_header_type header;
  lang_statement_list_type children;
  lang_statement_list_type sort_children;  // placed first (section-ordering file)
  lang_output_section_statement_type* next;
  lang_output_section_statement_type* prev;
  const char* name;
  asection* kam_section;  // NULL until created
  lang_region_record* region;
  lang_region_record* lma_region;
  fill_type* fill;
  exp_tree_node* addr_tree;
  exp_tree_node* load_base;
  exp_tree_node* section_alignment;
  exp_tree_node* subsection_alignment;
  exp_tree_node* update_dot_tree;  // evaluated after sizing (overlays)
  lang_output_section_phdr_list* phdrs;
  void* data;  // private buffer of later users, freed by link_finish
  void* map;   // the map list of its output section (lang_output.cpp)
  int block_value;
  int constraint;  // 0, ONLY_IF_RO, ONLY_IF_RW, SPECIAL; -1 once disabled
  flagword flags;  // for a statement without an output section yet
  uint32_t sectype;  // lang_section_type
  exp_tree_node* sectype_value;
  uint32_t processed_vma : 1;
  uint32_t processed_lma : 1;
  uint32_t all_input_readonly : 1;
  uint32_t ignored : 1;
  uint32_t defines_symbols : 1;  // an assignment inside gives a symbol other than "." a value
  uint32_t after_end : 1;
  uint32_t align_lma_with_input : 1;
  uint32_t dup_output : 1;
  uint32_t update_dot : 1;  // update_dot_tree moves dot after the section (overlays)
};

struct lang_insert_statement_type {
  lang_statement_header_type header;
  const char* where;  // the output section to insert after or before
  bool is_before;
};

struct lang_output_statement_type {
  lang_statement_header_type header;
  const char* name;
};

struct lang_padding_statement_type {
  lang_statement_header_type header;
  asection* output_section;
  kam_vma output_offset;
  kam_size_type size;
  fill_type* fill;
};

struct lang_reloc_statement_type {
  lang_statement_header_type header;
  kam_reloc_code reloc;
  const reloc_howto_type* howto;
  asection* section;      // for a section relocation
  const char* name;       // for a symbol relocation; NULL for a section one
  exp_tree_node* addend_exp;
  kam_vma addend_value;
  asection* output_section;
  kam_vma output_offset;
};

struct lang_target_statement_type {
  lang_statement_header_type header;
  const char* target;
};

// Sort kinds of section patterns.
enum sort_type : uint32_t {
  sort_none = 0,
  sort_by_name = 1,
  sort_by_alignment = 2,
  sort_by_name_alignment = 3,
  sort_by_alignment_name = 4,
  sort_by_none = 5,  // SORT_NONE
  sort_by_init_priority = 6,
};

// One section pattern of a wild statement.
struct lang_section_pattern_type {
  lang_section_pattern_type* next;
  const char* name;  // NULL matches every section
  lang_name_list* exclude_name_list;
  uint64_t namelen;
  uint64_t prefixlen;  // literal characters before the first wildcard
  uint64_t suffixlen;  // literal characters after the last wildcard
  uint32_t sorted;     // sort_type
  bool reversed;
};

struct lang_wild_statement_type {
  lang_statement_header_type header;
  const char* filename;  // NULL matches every file
  bool filenames_sorted;
  bool filenames_reversed;
  bool any_specs_sorted;
  bool keep_sections;
  lang_section_pattern_type* section_list;
  lang_name_list* exclude_name_list;
  lang_section_flag_info* section_flag_list;
  lang_statement_list_type children;           // input-section statements made for it
  lang_statement_list_type matching_sections;  // input matchers
  // Matchers of an earlier matching, taken again before new ones are made.
  lang_statement_union_type* spare_matchers;
  lang_wild_tree_node* tree;
  lang_wild_tree_node** rightmost;
  // The file last tried against the file pattern and exclusions, and the
  // answer (the sections of one file are tried one after the other).
  lang_input_statement_type* match_file;
  bool match_file_ok;
};

union lang_statement_union_type {
  lang_statement_header_type header;
  lang_section_address_statement_type address_statement;
  lang_assignment_statement_type assignment_statement;
  lang_data_statement_type data_statement;
  lang_fill_statement_type fill_statement;
  lang_group_statement_type group_statement;
  lang_input_section_type input_section;
  lang_input_matcher_type input_matcher;
  lang_input_statement_type input_statement;
  lang_insert_statement_type insert_statement;
  lang_output_section_statement_type output_section_statement;
  lang_output_statement_type output_statement;
  lang_padding_statement_type padding_statement;
  lang_reloc_statement_type reloc_statement;
  lang_target_statement_type target_statement;
  lang_wild_statement_type wild_statement;
};

static_assert(std::is_trivially_destructible_v<lang_statement_union_type>);
static_assert(std::is_trivially_destructible_v<lang_region_record>);

// --- Allocation and lists ------------------------------------------------------------

// Uninitialised memory from the statement allocator, valid for the link.
void* lang_pool_alloc(uint64_t size);
// Zero-filled.
void* lang_pool_calloc(uint64_t size);
// Uninitialised memory for a small record (at most 64 bytes, aligned to 8)
// of the kinds a link makes one of per input section (input-section
// statements, map nodes, matchers): carved from blocks of the statement
// allocator, a pointer bump each.
struct lang_small_block {
  char* next;
  uint64_t left;
};
extern lang_small_block lang_small_records;
void lang_small_block_refill();
inline void* lang_pool_alloc_small(uint64_t size) {
  size = (size + 7) & ~uint64_t{7};
  if (size > lang_small_records.left) lang_small_block_refill();
  void* p = lang_small_records.next;
  lang_small_records.next += size;
  lang_small_records.left -= size;
  return p;
}
// Copies of strings and joined strings in the statement allocator.
char* lang_pool_strndup(const char* s, uint64_t n);
char* lang_pool_strdup(const char* s);
char* lang_pool_concat(const char* a, const char* b);
// The second stack allocator (the map's symbol lists, the wild prefix tree).
void* lang_aux_pool_alloc(uint64_t size);

void lang_stmt_list_start(lang_statement_list_type* list);
inline void lang_stmt_list_append(lang_statement_list_type* list,
                                  lang_statement_union_type* stmt) {
  *list->tail = stmt;
  list->tail = &stmt->header.next;
}
// A zeroed statement of SIZE bytes and KIND appended to LIST.
lang_statement_union_type* lang_stmt_new(lang_stmt_kind kind, uint64_t size,
                                         lang_statement_list_type* list);
// The current list, and the stack of at most 10 saved ones: one more push is
// a user error (too deeply nested groups, output sections and scripts).
extern lang_statement_list_type* stat_ptr;

// A zeroed statement of type T and KIND appended to the current list.
template <typename T>
T* lang_stmt_add(lang_stmt_kind kind) {
  return reinterpret_cast<T*>(lang_stmt_new(kind, sizeof(T), stat_ptr));
}
constexpr int LANG_STAT_STACK_SIZE = 10;
void push_stat_ptr(lang_statement_list_type* list);
void pop_stat_ptr();

// --- Global lists ------------------------------------------------------------------------

// Chains of input-file statements (one linked through next_real_file, one
// through next) and the list of output-section statements (through next,
// with prev pointing back).
struct lang_input_chain_type {
  lang_input_statement_type* head;
  lang_input_statement_type** tail;
};
struct lang_os_list_type {
  lang_output_section_statement_type* head;
  lang_output_section_statement_type** tail;
};

extern lang_statement_list_type statement_list;     // the root of the tree
extern lang_input_chain_type input_file_chain;      // every input, by next_real_file
extern lang_input_chain_type file_chain;            // files that joined the link, by next
extern lang_os_list_type lang_os_list;              // output sections in creation order
extern lang_input_statement_type* first_file;       // the marker made at set-up
extern lang_output_section_statement_type* abs_output_section;  // "*ABS*"
extern lang_statement_list_type constructor_list;   // what STMT_CONSTRUCTORS stands for

// Whether an input-file statement was added since last cleared (main reads
// it to report "no input files").
extern bool lang_has_input_file;

// --- Walking --------------------------------------------------------------------------------

using lang_statement_visitor = void (*)(lang_statement_union_type* stmt);
// Calls FN on each statement from FIRST on, descending after each call into
// constructors, output-section children (unless disabled), wild and group
// children.
void lang_walk_statements(lang_statement_visitor fn, lang_statement_union_type* first);
void lang_walk_all_statements(lang_statement_visitor fn);

// --- Input-file statements ----------------------------------------------------------------

enum input_file_kind : uint32_t {
  INPUT_KIND_LIBRARY = 0,       // -l
  INPUT_KIND_SYMBOLS_ONLY = 1,  // -R, --just-symbols
  INPUT_KIND_MARKER = 2,        // the reserved first statement
  INPUT_KIND_FAKE = 3,          // a name only
  INPUT_KIND_SEARCH_FILE = 4,   // INPUT or GROUP in a script
  INPUT_KIND_FILE = 5,          // a file on the command line
};

// Adds an input-file statement to the current list.  "=" and "$SYSROOT"
// names are prefixed with the sysroot.  NULL when input remapping dropped it.
lang_input_statement_type* lang_input_stmt_add(const char* name, input_file_kind kind,
                                               const char* target);
lang_input_statement_type* lang_input_stmt_build(const char* name, input_file_kind kind,
                                                 const char* target, const char* from_file);
lang_statement_union_type* lang_last_input_stmt(lang_statement_union_type* stmt);

using lang_input_visitor = void (*)(lang_input_statement_type* input);
void lang_visit_inputs(lang_input_visitor fn);
void lang_visit_files(lang_input_visitor fn);

// The sysroot prefixed to "=" and "$SYSROOT" names (empty: none); main
// sets it.
extern const char* lang_sysroot;
// Input remapping: given a name, the name to use, or NULL to drop the
// input.  Input search installs it; by default every name stays.
using lang_input_remap_fn = const char* (*)(const char* name);
extern lang_input_remap_fn lang_input_remap;

// --- Output-section statements ---------------------------------------------------------------

// Create modes of lang_out_stmt_find.
enum : int {
  LANG_OS_LOOKUP = 0,
  LANG_OS_CREATE = 1,
  LANG_OS_CREATE_NEW = 2,
};
// The parser's values of the constraint keywords.
enum : int {
  ONLY_IF_RO = 1,
  ONLY_IF_RW = 2,
  SPECIAL = 3,
};

lang_output_section_statement_type* lang_out_stmt_find(const char* name, int constraint,
                                                       int create);
lang_output_section_statement_type* lang_out_stmt_next_same_name(
    lang_output_section_statement_type* stmt, int constraint);
lang_output_section_statement_type* lang_out_stmt_of_section(const asection* sec);
// What lang_out_stmt_find (SEC's name, 0, LANG_OS_LOOKUP) answers for the
// output section SEC, found without a lookup when SEC's statement is the
// only one of its name (the segment map asks it of each output section).
lang_output_section_statement_type* lang_out_stmt_find_named_like(const asection* sec);

// --- Output file --------------------------------------------------------------------------------

extern const char* output_filename;  // "a.out" until set
extern bool output_filename_set;
void lang_output_stmt_add();
void lang_output_name_set(const char* name, bool from_script);

// --- Entry symbol and undefined names ----------------------------------------------------------

extern const char* entry_symbol_name;  // ENTRY or -e; NULL when none
extern bool entry_from_cmdline;

struct lang_undef_name {
  lang_undef_name* next;
  const char* name;
};
extern lang_undef_name* lang_undef_list;  // -u, EXTERN and the entry, newest first
// Pushes a copy of NAME; once the output's link table exists the name is
// also entered there as an undefined symbol.
void lang_undef_enter(const char* name);
// --require-defined: entered as undefined, and must be defined at the end.
void lang_forced_undef_add(const char* name);

// --- Output architecture ------------------------------------------------------------------------

// The architecture chosen for the output (by OUTPUT_ARCH, -A or the first
// input); unknown until chosen.
extern uint32_t lang_output_arch;
extern uint64_t lang_output_mach;

// --- Memory regions -----------------------------------------------------------------------

// Regions in declaration order.
extern lang_region_record* lang_region_list;
// The region of NAME (NULL for a NULL name).  With CREATE, a region already
// declared gets a redeclaration warning; without it, a missing region other
// than "*default*" gets a "not declared" warning; either way a missing one
// is made.
lang_region_record* lang_region_get(const char* name, bool create);
// The region of NAME or one of its aliases, or NULL; no message.
lang_region_record* lang_region_find(const char* name);
// lang_region_get("*default*", false), kept once made: the layout passes
// ask for it for every output section.  (No alias takes that name, and no
// region record is ever dropped but by lang_regions_reset.)
lang_region_record* lang_default_region();
// Whether R is the "*default*" region; unlike lang_default_region, asking
// makes no region.
bool lang_region_is_default(const lang_region_record* r);
// The region of a section without one: the first whose attributes share a
// flag with FLAGS and whose negated attributes share none, else
// "*default*".
lang_region_record* lang_region_for_flags(flagword flags);
// Forgets every region (set-up and tests).
void lang_regions_reset();

// --- Segment starts and passes -------------------------------------------------------------

// -Ttext, -Tdata, -Tbss, -Ttext-segment and the like: the segment name
// without its leading dot, the address, and whether SEGMENT_START used it.
struct lang_segment_start {
  lang_segment_start* next;
  const char* name;
  kam_vma value;
  bool used;
};
extern lang_segment_start* lang_segment_starts;

// The statement-pass counter of the layout engine; the script-defined
// symbol table keeps its low 8 bits.
extern int lang_statement_iteration;

// --- Output-section statements of the script ----------------------------------------------

// Set while a section-ordering file is parsed: its sections must exist.
extern bool lang_in_section_ordering;
// The output-section statement opened last.
extern lang_output_section_statement_type* lang_current_os;

lang_output_section_statement_type* lang_out_stmt_begin(
    const char* name, exp_tree_node* address, uint32_t sectype, exp_tree_node* sectype_value,
    exp_tree_node* align, exp_tree_node* subalign, exp_tree_node* ebase, int constraint,
    bool align_with_input);
void lang_out_stmt_end(fill_type* fill, const char* region_name,
                       lang_output_section_phdr_list* phdrs, const char* lma_region_name);
void lang_region_alias_add(const char* alias, const char* region_name);
void lang_region_parse_flags(lang_region_record* region, const char* letters, bool negated);

// --- Script statement constructors --------------------------------------------------------------

// INPUT_SECTION_FLAGS: a flag name, whether it must be clear ('!'), and
// whether the output target knows it.
struct lang_section_flag_filter {
  lang_section_flag_filter* next;
  const char* name;
  bool must_be_clear;
  bool valid;
};

// The flags of one INPUT_SECTION_FLAGS: the names, and the masks the output
// target makes of them the first time a section is offered.
struct lang_section_flag_info {
  uint32_t only_with_flags;
  uint32_t not_with_flags;
  lang_section_flag_filter* list;
  bool initialised;
};

// The file part of an input-section pattern.
struct lang_wildcard_spec {
  const char* name;  // NULL: every file
  lang_name_list* exclude_name_list;
  lang_section_flag_info* section_flag_list;
  uint32_t sorted;   // sort_type
  bool reversed;
};

void lang_version_text_emit();
extern bool linker_version_enabled;
void lang_data_stmt_add(int type, exp_tree_node* exp);
void lang_asciz_bytes_add(const char* text);
// SECTIONS arrive newest first.
void lang_wild_stmt_add(const lang_wildcard_spec* file, lang_section_pattern_type* sections,
                        bool keep);
void lang_address_stmt_add(const char* section_name, exp_tree_node* address,
                           lang_segment_start* segment);
void lang_entry_set(const char* name, bool from_cmdline);
void lang_target_stmt_add(const char* target);
void lang_map_directive(const char* name);
void lang_fill_stmt_add(fill_type* fill);
void lang_reloc_stmt_add(kam_reloc_code reloc, const reloc_howto_type* howto, asection* section,
                         const char* name, exp_tree_node* addend);
lang_assignment_statement_type* lang_assign_stmt_add(exp_tree_node* exp);
lang_statement_union_type* lang_plain_stmt_add(lang_stmt_kind kind);
extern bool lang_constructors_sorted;  // SORT(CONSTRUCTORS)
void lang_startup_set(const char* name);
void lang_fp_support_set(bool on);
void lang_output_format_choose(const char* def, const char* big, const char* little,
                               bool from_script);
extern const char* lang_output_target;  // OUTPUT_FORMAT or --oformat; NULL when none
void lang_insert_stmt_add(const char* where, bool before);
void lang_group_open();
void lang_group_close();

struct lang_phdr_type {
  lang_phdr_type* next;
  const char* name;
  kam_vma type;
  bool filehdr;
  bool phdrs;
  exp_tree_node* at;
  exp_tree_node* flags;
};
extern lang_phdr_type* lang_phdr_list;  // script order
void lang_phdr_add(const char* name, exp_tree_node* type, bool filehdr, bool phdrs,
                   exp_tree_node* at, exp_tree_node* flags);

struct lang_nocrossref_type {
  lang_nocrossref_type* next;
  lang_name_list* names;
  bool only_first;  // NOCROSSREFS_TO
};
extern lang_nocrossref_type* lang_nocrossref_list;  // newest first
void lang_crossref_ban_add(lang_name_list* names);
void lang_crossref_ban_to_add(lang_name_list* names);

void lang_overlay_open(exp_tree_node* address, exp_tree_node* subalign);
void lang_overlay_section_open(const char* name);
void lang_overlay_section_close(fill_type* fill, lang_output_section_phdr_list* phdrs);
void lang_overlay_close(exp_tree_node* lma, bool nocrossrefs, fill_type* fill,
                        const char* region_name, lang_output_section_phdr_list* phdrs,
                        const char* lma_region_name);

// OUTPUT_ARCH: the output architecture by name.
void lang_output_arch_set(const char* name);

// Tests only: forget the records of this module.
void lang_stmts_reset_for_tests();

// The search directories live in linker/input_search.h.

// --- Memory regions and output sections (regions, attaching, orphans) ----------------------

// The region check of the sizing pass: a region whose current address left
// [origin, origin + length] gets an error naming ADDRESS_EXP's address, or
// (without one) a "will not fit" error printed once per region.
void lang_region_overflow_check(lang_output_section_statement_type* os,
                                lang_region_record* region, exp_tree_node* address_exp,
                                kam_vma base);
// Adds SECTION to OS (its output section made when missing) and appends an
// input-section statement to LIST.  PATTERN is what matched it; FILTER its
// INPUT_SECTION_FLAGS.
void lang_section_attach(lang_statement_list_type* list, asection* section,
                         lang_section_pattern_type* pattern, lang_section_flag_info* filter,
                         lang_output_section_statement_type* os);
// The same for each section W matched, in its order, into W's children,
// but for those KEPT_APART says stay out (NULL: none do).  The matchers of
// the sections attached become their statements: W's matched list keeps
// the others.
void lang_matches_attach(lang_wild_statement_type* w, lang_output_section_statement_type* os,
                         bool (*kept_apart)(asection*, lang_output_section_statement_type*));

// Set once link orders are built from the section maps: attaching no longer
// extends an output section's map list.
extern bool lang_map_is_link_order;
// Whether attaching records the map lists at all: only the section bounds
// symbols of input sections read them, so a link that made none clears
// this before its inputs are attached (true by default).
extern bool lang_map_lists_wanted;
// Empties the map lists of the output sections and sets the flag above;
// the write phase calls it before it builds the link orders.
void lang_out_maps_clear();

// One input section on an output section's map list, in attach order.
struct lang_section_map_node {
  lang_section_map_node* next;
  asection* section;
};
// The map list of an output section made by lang_out_stmt_make_section
// (NULL for other sections, and when the lists are not wanted).
lang_section_map_node* lang_section_map_head(const asection* output_section);
// Whether an input section was attached to OUTPUT_SECTION while the map
// lists were still kept (what a non-empty map list says when they are).
bool lang_section_map_has_input(const asection* output_section);

// What an emulation keeps for one kind of orphan: where the previous one
// went, so that the next follows it.
struct orphan_place {
  const char* name;
  flagword flags;
  lang_output_section_statement_type* os;
  asection** section;                             // output's section list
  lang_statement_union_type** stmt;               // statement list
  lang_output_section_statement_type** os_tail;   // output-section list
};

// Accepts or rejects an output section for an orphan by its section type.
using lang_orphan_type_match_fn = bool (*)(kam* output, asection* output_section, kam* input,
                                           asection* input_section);
lang_output_section_statement_type* lang_orphan_best_place(
    asection* section, flagword flags, lang_output_section_statement_type** exact,
    lang_orphan_type_match_fn type_match);
lang_output_section_statement_type* lang_orphan_make_output(
    asection* section, const char* name, int constraint,
    lang_output_section_statement_type* anchor, orphan_place* place, exp_tree_node* address,
    lang_statement_list_type* children);
// The link after which statements that follow AFTER are inserted.
lang_statement_union_type** lang_orphan_anchor(lang_statement_union_type* after);

// --- Section admission and wildcard mapping --------------------------------------------

// The --unique patterns; the archive separator of
// archive:member file patterns; the statement that received COMMON.
extern lang_name_list* lang_unique_section_list;
extern char lang_archive_separator;
extern lang_output_section_statement_type* lang_common_os;
// --exclude-libs: lang_excluded_libs and lang_name_list_split are in
// linker/load_inputs.h.

// Files the prefix tree of wild statements (lang_wild_stmt_add calls it).
void lang_wild_prefix_add(lang_wild_statement_type* wild);

// 0 when NAME matches PATTERN: a literal prefix of 4 or more and a final
// '*' match by prefix, other wildcard patterns through fnmatch, anything
// else by equality.
int lang_has_wild_chars(const char* pattern, const char* name);
bool lang_file_in_list(lang_name_list* list, lang_input_statement_type* file);
// Records every section of FILE on the matched lists of the wild statements
// that take it.
void lang_spec_match(lang_input_statement_type* file);
void lang_wilds_resolve();
// The input whose section MATCHER records, by its order in the last
// lang_wilds_resolve (NULL for a matcher that no resolve made).
lang_input_statement_type* lang_matched_input(const lang_input_matcher_type* matcher);
// The input of match order ORDER in the last matching; NULL when none.
lang_input_statement_type* lang_input_in_match_order(uint32_t order);
void lang_wild_reset_cb(lang_statement_union_type* stmt);
// Matches the sections again (dropping the matches of the statements from
// FIRST on) unless no input, section or statement changed since the last
// lang_wilds_resolve, whose matches then stand.  Once: the record of that
// matching goes, and a second rematch matches afresh.
void lang_wilds_rematch(lang_statement_union_type* first);
void lang_sort_section_apply(lang_statement_union_type* first);
void lang_bind_inputs_to_outputs(lang_statement_union_type* first, const char* target,
                                 lang_output_section_statement_type* os);
// Sort-tree node of a wild statement's sorted matches (owned by the caller).
struct lang_wild_tree_node {
  lang_wild_tree_node* left;
  lang_wild_tree_node* right;
  asection* section;
  lang_section_pattern_type* pattern;  // what matched the section
  lang_input_statement_type* input;
  lang_wild_statement_type* wild;
  int priority;  // init priority, for that sort
};
void lang_sorted_tree_emit(lang_wild_statement_type* wild, lang_wild_tree_node* tree,
                           lang_output_section_statement_type* os);
// The init priority of SECTION's name, or -1.
int lang_section_ctor_priority(const asection* section);
void lang_keep_mark_walk(lang_statement_union_type* first);
// Whether every section matched under FIRST is read-only.
bool lang_discard_walk(lang_statement_union_type* first,
                       lang_output_section_statement_type* os);
void lang_relro_content_walk(lang_statement_union_type* first, bool* has_relro);
bool lang_section_excluded_p(asection* section, lang_output_section_statement_type* os);
// Whether SECTION is discarded wherever it would go: excluded, a group
// section of a link that resolves groups, debugging information under
// -S or -s, or unallocated without section headers.
bool lang_section_discarded(const asection* section);
void lang_out_stmt_make_section(lang_output_section_statement_type* os, flagword flags);
// Makes the output sections that ADDR and LOADADDR in TREE name.
void lang_exp_make_sections(exp_tree_node* tree);

// Forgets the prefix tree and the COMMON statement (engine set-up).
void lang_wild_tree_reset();
// Tests only: that, the --unique and --exclude-libs lists, the separator.
void lang_wild_reset_for_tests();
void lang_output_reset_for_tests();

// --- Set-up ---------------------------------------------------------------------------------------

void lang_engine_setup(bool object_only);
void lang_engine_teardown();

// Tests only: release both allocators and forget every list.
void lang_reset_for_tests();
