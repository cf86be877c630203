/*
 * Defines the one instance of each settings record, gives them their starting values and settles
 * choices that depend on one another. The defaults zero each record before storing the nonzero
 * values, so they have to run before any option is applied, or its effect is lost. The settle
 * functions come after the options and replace values still marked as unset. Saved input flags
 * form a heap-allocated stack linked through `pushed`.
 */
#include "linker/settings.h"

#include <cstdlib>
#include <cstring>

#include "linker/messages.h"
#include "support/alloc.h"

kam_link_info link_info;
linker_config link_config;
linker_args link_args;
input_file_flags input_flags;
const char* program_name = "vk";

void linker_settings_defaults(const kam_link_callback_table* callbacks) {
  memset(&link_info, 0, sizeof link_info);
  memset(&link_config, 0, sizeof link_config);
  memset(&link_args, 0, sizeof link_args);
  // The saved copies of --push-state stay where they are; only the current
  // flags start over.
  input_file_flags* saved = input_flags.pushed;
  memset(&input_flags, 0, sizeof input_flags);
  input_flags.pushed = saved;

  kam_link_info& li = link_info;
  li.strip_discarded = 1;
  li.keep_memory = 1;
  li.emit_hash = 1;
  li.combreloc = 1;
  li.new_dtags = 1;
  li.allow_undefined_version = 1;
  li.path_separator = ':';
  li.relax_setting = -1;
  li.callbacks = callbacks;
  // The chain is empty, so its tail is the address of the head link, not null.
  li.inputs_tail = &li.inputs;
  li.init_function = "_init";
  li.fini_function = "_fini";
  li.relax_pass = 1;
  li.dynamic_undefined_weak = -1;
  li.auto_import = -1;
  li.spare_dynamic_tags = 5;
  li.start_stop_visibility = 3;  // STV_PROTECTED
  li.max_cache_size = ~uint64_t{0};
  li.protected_data_external = -1;
  li.protected_copy_mode = -1;
  // Undecided until an input's property note asks for indirect access.
  li.indirect_external_access = -1;

  linker_config& c = link_config;
  c.demand_paged = true;
  c.output_ok = true;
  c.build_constructors = true;
  c.text_read_only = true;
  c.rpath_separator = ':';
  // vkwrite_run skips split_sections while both limits hold exactly these values; 0 would be a
  // real limit that every running total reaches.
  c.split_by_reloc = ~uint32_t{0};
  c.split_by_file = ~uint64_t{0};
  c.print_map_discarded = true;

  linker_args& a = link_args;
  a.warn_mismatch = true;
  a.warn_search_mismatch = true;
  a.check_section_addresses = -1;
  // Setting the variable at all, even to an empty value, turns demangling off.
  a.demangling = getenv("COLLECT_NO_DEMANGLE") == nullptr;
}

void linker_settings_settle_unresolved() {
  kam_link_info& li = link_info;
  if (li.unresolved_in_objects == kam_unresolved_unset) li.unresolved_in_objects = kam_unresolved_report;
  if (li.unresolved_in_shared_libs == kam_unresolved_unset)
    li.unresolved_in_shared_libs = kam_unresolved_report;

  // An explicit 0 or 1 is kept; only -1 gives way.
  if (kam_link_relocatable(&li) && link_args.check_section_addresses < 0)
    link_args.check_section_addresses = 0;
}

void linker_settings_settle_strip() {
  kam_link_info& li = link_info;
  const bool relocatable = kam_link_relocatable(&li);
  if (link_config.no_section_header) {
    if (relocatable) msg_stderr("%F%P: -r and -z nosectionheader may not be used together\n");
    li.strip = kam_strip_all;
  }
  if (relocatable && li.strip == kam_strip_all) {
    li.strip = kam_strip_debugger;
    if (li.discard == kam_discard_sec_merge) li.discard = kam_discard_all;
  }
}

void linker_settings_after_script() {
  if (link_args.force_group_allocation || !kam_link_relocatable(&link_info))
    link_info.resolve_section_groups = 1;
}

void input_flags_push() {
  auto* saved = static_cast<input_file_flags*>(must_malloc(sizeof(input_file_flags)));
  *saved = input_flags;
  // Linked after the copy, so the saved record still points to the next older one.
  input_flags.pushed = saved;
}

void input_flags_pop() {
  input_file_flags* top = input_flags.pushed;
  if (top == nullptr) msg_stderr("%F%P: no state pushed before popping\n");
  // This also restores the older `pushed` link, so it must come before the free.
  input_flags = *top;
  free(top);
}

void linker_settings_reset_for_tests() {
  // The defaults keep the saved copies, so they are freed here first.
  while (input_flags.pushed != nullptr) {
    input_file_flags* top = input_flags.pushed;
    input_flags.pushed = top->pushed;
    free(top);
  }
  linker_settings_defaults(nullptr);
  program_name = "vk";
}
