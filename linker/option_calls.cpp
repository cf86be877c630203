/*
 * Carries out the command-line options that act on the link and logs most of them, oldest first,
 * in options_calls. Some build statements or set globals directly; others call a function in
 * front_hooks, which is skipped while it is null. For architectures, search directories, input
 * remaps and the output format, the presence of read_script_file decides whether the option acts
 * or is only logged. Patterns from export-dynamic lists gather in export_dynamic_list until
 * options_call_export_dynamic_merge moves them to the link's list, so the merge must follow the
 * last such file.
 */
#include "linker/option_calls.h"

#include <cstring>

#include "linker/front_hooks.h"
#include "linker/input_search.h"
#include "linker/lang_version.h"
#include "linker/messages.h"

options_call* options_calls;
const char* options_input_target;

namespace {

options_call** calls_tail = &options_calls;
// Patterns read from --export-dynamic-symbol-list files until the options end.
kam_dynamic_list* export_dynamic_list;

// Strings are copied to the pool, so callers may reuse theirs; a null stays null. The zeroed
// record's next pointer ends the list.
options_call* record(options_call_kind kind, const char* text, const char* extra = nullptr,
                     uint64_t value = 0) {
  auto* c = static_cast<options_call*>(lang_pool_calloc(sizeof(options_call)));
  c->kind = kind;
  c->text = text != nullptr ? lang_pool_strdup(text) : nullptr;
  c->extra = extra != nullptr ? lang_pool_strdup(extra) : nullptr;
  c->value = value;
  *calls_tail = c;
  calls_tail = &c->next;
  return c;
}

}  // namespace

// --- Statement-tree effects -------------------------------------------------------------

void options_call_target(const char* target) {
  auto* s = lang_stmt_add<lang_target_statement_type>(STMT_TARGET);
  // TARGET itself is stored, here and in options_input_target, so it must outlive both uses.
  s->target = target;
  options_input_target = target;
}

void options_call_entry(const char* name) {
  // The command line always wins over ENTRY.
  entry_symbol_name = name;
  entry_from_cmdline = true;
}

// Statements added until options_call_group_close go into the group's own list; each open needs
// one close to bring back the outer list.
void options_call_group_open() {
  auto* g = lang_stmt_add<lang_group_statement_type>(STMT_GROUP);
  lang_stmt_list_start(&g->children);
  push_stat_ptr(&g->children);
}

void options_call_group_close() { pop_stat_ptr(); }

// The statement always gets its own constant address. With SEGMENT the value is also shared:
// 0x1000 and then 0x2000 for one segment leave two statements with their own addresses but one
// entry holding 0x2000, to which both point. Only this case is logged.
void options_call_section_address(const char* section, uint64_t value, const char* segment) {
  auto* node = static_cast<exp_tree_node*>(lang_pool_calloc(sizeof(exp_tree_node)));
  node->type.token = 0;
  node->type.node_class = etree_value;
  node->value.value = value;
  auto* s = lang_stmt_add<lang_section_address_statement_type>(STMT_SECTION_ADDRESS);
  s->section_name = lang_pool_strdup(section);
  s->address = node;
  s->segment = nullptr;
  if (segment == nullptr) return;
  // The entry SEGMENT_START reads: a later option for the same segment
  // replaces the value.
  lang_segment_start* seg = lang_segment_starts;
  while (seg != nullptr && strcmp(seg->name, segment) != 0) seg = seg->next;
  if (seg == nullptr) {
    seg = static_cast<lang_segment_start*>(lang_pool_calloc(sizeof(lang_segment_start)));
    seg->name = lang_pool_strdup(segment);
    seg->used = false;
    seg->next = lang_segment_starts;
    lang_segment_starts = seg;
  }
  seg->value = value;
  s->segment = seg;
  record(OPTCALL_SEGMENT_START, segment, section, value);
}

// --- Requests ------------------------------------------------------------------------------

namespace {

// Under the program (its script reader installed) -A, -L, the input remaps
// and --oformat take effect at once; the option tests only record them.
bool effects_at_once() { return front_hooks.read_script_file != nullptr; }

}  // namespace

// Logged before the script is read, so requests made while reading it come later in the log.
void options_call_script_file(const char* path) {
  record(OPTCALL_SCRIPT_FILE, path);
  if (front_hooks.read_script_file != nullptr) front_hooks.read_script_file(path);
}
void options_call_mri_script(const char* path) {
  record(OPTCALL_MRI_SCRIPT, path);
  if (front_hooks.read_mri_script != nullptr) front_hooks.read_mri_script(path);
}
void options_call_defsym(const char* text, unsigned line) {
  record(OPTCALL_DEFSYM, text, "--defsym", line);
  if (front_hooks.read_defsym != nullptr) front_hooks.read_defsym(text, line);
}
void options_call_version_script(const char* path) {
  record(OPTCALL_VERSION_SCRIPT, path);
  if (front_hooks.read_version_script != nullptr) front_hooks.read_version_script(path);
}
void options_call_dynamic_list(const char* path) {
  record(OPTCALL_DYNAMIC_LIST, path);
  if (front_hooks.read_dynamic_list != nullptr) front_hooks.read_dynamic_list(path);
}
void options_call_dynamic_list_cpp_new() {
  record(OPTCALL_DYNAMIC_LIST_CPP_NEW, nullptr);
  lang_dynlist_cxx_new_delete();
}
void options_call_dynamic_list_cpp_typeinfo() {
  record(OPTCALL_DYNAMIC_LIST_CPP_TYPEINFO, nullptr);
  lang_dynlist_cxx_typeinfo();
}
void options_call_export_dynamic_list(const char* path) {
  record(OPTCALL_EXPORT_DYNAMIC_LIST, path);
  if (front_hooks.read_dynamic_list == nullptr) return;
  // The file's patterns go to the option parser's own list, which joins
  // the link's dynamic list once all options are read.
  kam_dynamic_list** saved = lang_dynlist_target;
  // Redirected only for this call; a later dynamic list file has to find the old target again.
  lang_dynlist_target = &export_dynamic_list;
  front_hooks.read_dynamic_list(path);
  lang_dynlist_target = saved;
}
void options_call_export_dynamic_merge(lang_name_list* patterns) {
  // The --export-dynamic-symbol names (newest first on PATTERNS) as C globs,
  // in command-line order, in front of the patterns of the list files.
  symbol_version_pattern* made = nullptr;
  for (lang_name_list* n = patterns; n != nullptr; n = n->next)
    made = lang_version_pattern_make(made, n->name, "C", false);
  symbol_version_pattern* rev = nullptr;
  while (made != nullptr) {
    symbol_version_pattern* next = made->next;
    made->next = rev;
    rev = made;
    made = next;
  }
  if (rev != nullptr) lang_dynlist_extend(&export_dynamic_list, rev);
  // Only the pattern chain is handed to the link's list; clearing the pointer keeps a second merge
  // from adding it again.
  if (export_dynamic_list != nullptr) {
    lang_dynlist_extend(&link_info.dynamic_list, export_dynamic_list->head.list);
    export_dynamic_list = nullptr;
  }
  // Oldest first, joined by newlines, so the request shows the order the
  // patterns go in front of the dynamic list.
  uint64_t len = 0;
  int count = 0;
  for (lang_name_list* n = patterns; n != nullptr; n = n->next, ++count) len += strlen(n->name) + 1;
  char* text = static_cast<char*>(lang_pool_alloc(len + 1));
  char* end = text + len;
  *end = '\0';
  // Walks newest first while filling from the back, so the text comes out oldest first. For b then
  // a, len is 4: b goes to offset 2 and a to offset 0, each followed by a newline. With no
  // patterns the text is empty and the count 0.
  for (lang_name_list* n = patterns; n != nullptr; n = n->next) {
    const size_t k = strlen(n->name);
    end -= k + 1;
    memcpy(end, n->name, k);
    end[k] = '\n';
  }
  record(OPTCALL_EXPORT_DYNAMIC_MERGE, text, nullptr, static_cast<uint64_t>(count));
}
// Patterns still waiting in export_dynamic_list are untouched and join at the merge.
void options_call_dynamic_list_clear() {
  link_info.dynamic_list = nullptr;
  record(OPTCALL_DYNAMIC_LIST_CLEAR, nullptr);
}
void options_call_arch(const char* arch) {
  record(OPTCALL_ARCH, arch);
  if (effects_at_once()) arch_add(arch);
}
void options_call_search_dir(const char* dir) {
  record(OPTCALL_SEARCH_DIR, dir);
  if (effects_at_once()) search_dir_add(dir, true);
}
void options_call_remap_inputs(const char* pattern, const char* file) {
  record(OPTCALL_REMAP_INPUTS, pattern, file);
  if (effects_at_once()) remap_add_pattern(pattern, file);
}
// True when the request was only logged; otherwise the reader's own result.
bool options_call_remap_inputs_file(const char* path) {
  record(OPTCALL_REMAP_INPUTS_FILE, path);
  return !effects_at_once() || remap_read_file(path);
}

void options_call_plugin(const char* path) {
  record(OPTCALL_PLUGIN, path);
  if (front_hooks.load_plugin != nullptr) front_hooks.load_plugin(path);
}
// The hook refuses an option with a nonzero result, and a refused option is not logged. Without
// the hook an earlier options_call_plugin request must be in the log, so the order on the command
// line matters.
bool options_call_plugin_opt(const char* text) {
  if (front_hooks.plugin_option != nullptr) {
    if (front_hooks.plugin_option(text) != 0) return false;
    record(OPTCALL_PLUGIN_OPT, text);
    return true;
  }
  // An option goes to the plug-in loaded last; with none there is no one
  // to take it.
  bool have_plugin = false;
  for (options_call* c = options_calls; c != nullptr; c = c->next)
    have_plugin = have_plugin || c->kind == OPTCALL_PLUGIN;
  if (!have_plugin) return false;
  record(OPTCALL_PLUGIN_OPT, text);
  return true;
}
void options_call_plugin_verbose() { record(OPTCALL_PLUGIN_VERBOSE, nullptr); }
void options_call_output_format(const char* target) {
  record(OPTCALL_OUTPUT_FORMAT, target);
  if (effects_at_once()) lang_output_format_choose(target, nullptr, nullptr, false);
}
void options_call_required_symbol(const char* name) { record(OPTCALL_REQUIRED_SYMBOL, name); }
void lang_forced_undef_add(const char* name) {
  lang_undef_enter(name);
  options_call_required_symbol(name);
}
// A repeated name is dropped by searching the log; the kind is tested first because other records
// may have a null text. New names go to the front of lang_unique_section_list.
void options_call_unique_section(const char* name) {
  for (options_call* c = options_calls; c != nullptr; c = c->next)
    if (c->kind == OPTCALL_UNIQUE_SECTION && strcmp(c->text, name) == 0) return;
  record(OPTCALL_UNIQUE_SECTION, name);
  auto* n = static_cast<lang_name_list*>(lang_pool_alloc(sizeof(lang_name_list)));
  n->name = lang_pool_strdup(name);
  n->next = lang_unique_section_list;
  lang_unique_section_list = n;
}

// Pool memory is not freed, only forgotten. Head and tail must be reset together, or the next
// record would be linked to the old log.
void options_calls_reset_for_tests() {
  options_calls = nullptr;
  calls_tail = &options_calls;
  options_input_target = nullptr;
  front_hooks.read_script_file = nullptr;
  front_hooks.read_defsym = nullptr;
  front_hooks.read_mri_script = nullptr;
  front_hooks.load_plugin = nullptr;
  front_hooks.plugin_option = nullptr;
  front_hooks.read_version_script = nullptr;
  front_hooks.read_dynamic_list = nullptr;
  export_dynamic_list = nullptr;
}
