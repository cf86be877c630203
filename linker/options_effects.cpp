// What each generic option does to the settings and the statement tree.
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linker/emulation.h"
#include "linker/messages.h"
#include "linker/name_tables.h"
#include "linker/option_calls.h"
#include "linker/options.h"
#include "linker/options_internal.h"
#include "linker/settings.h"
#include "support/alloc.h"
#include "support/demangle.h"

namespace {

// A number in C notation; with CHECKED, trailing characters are fatal with
// MESSAGE.
uint64_t c_number(const char* text, const char* message = nullptr) {
  // Base 0 lets strtoull pick the base from the prefix: "0x10" gives 16, "010" gives 8 and "10"
  // gives 10.
  char* end = nullptr;
  const uint64_t v = strtoull(text, &end, 0);
  // Without a MESSAGE, whatever follows the digits is dropped, so "12abc" gives 12 and "abc" gives
  // 0. Callers that pass no message accept that result or test the value themselves.
  if (message != nullptr && *end != '\0') msg_stderr(message, text);
  return v;
}

// Any kind other than shared is reported as -pie, so a caller must already know that the kind is
// one of the two.
const char* kind_name(unsigned kind) { return kind == kam_output_shared ? "-shared" : "-pie"; }

// Shared by -r, -i, -Ur and the task-link option. CONSTRUCTORS is false for the first two and true
// for the others. CODE, ARGV and LAST_OPTIND serve only the check for a glued word, which -Ur and
// task-link skip.
void set_relocatable(int code, int argc, char** argv, int last_optind, bool constructors) {
  (void)argc;
  // A glued word such as -rpath,x comes back as -r without moving on.
  if ((code == 'r' || code == 'i') && optind == last_optind)
    msg_stderr("%F%P: unrecognised option: %s\n", argv[optind]);
  // The test looks at the kind in force now, so "-pie -r" is refused while "-pie -no-pie -r"
  // passes, because -no-pie has put the kind back to a plain executable. set_dynamic_output makes
  // the same check for the opposite order.
  if (link_info.output_kind == kam_output_shared || link_info.output_kind == kam_output_pie)
    msg_stderr("%F%P: -r and %s may not be used together\n", kind_name(link_info.output_kind));
  link_info.output_kind = kam_output_relocatable;
  link_config.build_constructors = constructors;
  // Relocatable output is neither demand paged nor given read-only text, and the inputs that
  // follow no longer take shared libraries unless a later option sets the flag again.
  link_config.demand_paged = false;
  link_config.text_read_only = false;
  input_flags.dynamic = 0;
}

// KIND must be the shared or the pie value, since kind_name knows no other. Between -shared and
// -pie the later one wins, because only an earlier relocatable kind is refused.
void set_dynamic_output(unsigned kind) {
  const char* name = kind_name(kind);
  // has_shared has to be settled before the options are applied, as it decides here whether the
  // option is accepted at all.
  if (!link_config.has_shared) {
    if (kind == kam_output_shared)
      msg_stderr("%F%P: -shared not supported\n");
    else
      msg_stderr("%F%P: -pie not supported\n");
  }
  if (kam_link_relocatable(&link_info))
    msg_stderr("%F%P: -r and %s may not be used together\n", name);
  link_info.output_kind = kind;
  if (kind == kam_output_shared) {
    // Only a policy that is still unset gets the lenient default, so "--no-undefined -shared"
    // keeps reporting. An option that comes after -shared assigns the field directly and wins as
    // well. Each of the two fields is tested by itself, so one may be defaulted while the other
    // keeps the user's choice. -pie leaves both alone.
    if (link_info.unresolved_in_objects == kam_unresolved_unset)
      link_info.unresolved_in_objects = kam_unresolved_ignore;
    if (link_info.unresolved_in_shared_libs == kam_unresolved_unset)
      link_info.unresolved_in_shared_libs = kam_unresolved_ignore;
  }
}

// PATH joins LIST (joined by the run-path separator); with UNIQUE not when
// it already is one of its elements.
const char* path_append(const char* list, const char* path, bool unique) {
  // The first path needs no separator and no duplicate check; it is copied into the pool.
  if (list == nullptr) return lang_pool_strdup(path);
  const char sep = link_config.rpath_separator;
  if (unique) {
    const size_t len = strlen(path);
    // Walks the elements between separators. With ':' as separator, list "/a:/b" and path "/b":
    // the first element is "/a", n is 2 and the text differs; p then moves past the ':' to "/b",
    // which matches, so the list comes back unchanged.
    for (const char* p = list;;) {
      const char* end = strchr(p, sep);
      const size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
      // Comparing the lengths first keeps a prefix from counting as a match: "/usr" is not found
      // in "/usr/lib". PATH is compared as one piece, even if it contains separators itself.
      if (n == len && strncmp(p, path, len) == 0) return list;
      if (end == nullptr) break;
      p = end + 1;
    }
  }
  // lang_pool_concat takes strings, so the single separator character needs a terminated buffer of
  // its own.
  const char sep_text[2] = {sep, '\0'};
  return lang_pool_concat(lang_pool_concat(list, sep_text), path);
}

// Keeps the -f names in command-line order in a NULL-terminated array. The array has no stored
// size, so each call counts the entries and builds a longer copy; NAME itself is stored as a
// pointer, not copied.
void add_auxiliary_filter(const char* name) {
  int count = 0;
  if (link_args.auxiliary_filters != nullptr)
    while (link_args.auxiliary_filters[count] != nullptr) ++count;
  // Two extra slots: one for the new name and one for the terminator. With two filters present,
  // four slots are allocated and NAME goes to index 2.
  auto** list =
      static_cast<const char**>(lang_pool_alloc(sizeof(const char*) * (count + 2)));
  for (int i = 0; i < count; ++i) list[i] = link_args.auxiliary_filters[i];
  list[count] = name;
  list[count + 1] = nullptr;
  link_args.auxiliary_filters = list;
}

// Splits SECTION=ADDRESS at the first '=', so ".text=1000" becomes section ".text" at 0x1000. The
// lines after each check rely on fatal messages not returning; eq would otherwise be null in the
// next test.
void section_start(const char* arg) {
  const char* eq = strchr(arg, '=');
  if (eq == nullptr) msg_stderr("%F%P: invalid argument to option \"--section-start\"\n");
  if (eq == arg || eq[1] == '\0')
    msg_stderr("%F%P: missing argument(s) to option \"--section-start\"\n");
  char* end = nullptr;
  // Base 16 is fixed, unlike in c_number: "1000" means 0x1000, and a "0x" prefix is allowed but
  // not needed.
  const uint64_t value = strtoull(eq + 1, &end, 16);
  if (*end != '\0') msg_stderr("%F%P: invalid hex number `%s'\n", eq + 1);
  // The name has to be copied because in ARG it ends at '=' and not at a terminator. The null
  // segment marks an address that does not come from a -T<segment> option.
  options_call_section_address(lang_pool_strndup(arg, static_cast<uint64_t>(eq - arg)), value,
                               nullptr);
}

// The four words cover the four combinations of two policies, one for object files and one for
// shared libraries. Both fields are written each time, so this overrides an earlier --no-undefined
// or --allow-shlib-undefined, while a later one of those changes its own field again.
void set_unresolved_symbols(const char* arg) {
  kam_link_info& li = link_info;
  if (strcmp(arg, "ignore-all") == 0) {
    li.unresolved_in_objects = kam_unresolved_ignore;
    li.unresolved_in_shared_libs = kam_unresolved_ignore;
  } else if (strcmp(arg, "report-all") == 0) {
    li.unresolved_in_objects = kam_unresolved_report;
    li.unresolved_in_shared_libs = kam_unresolved_report;
  } else if (strcmp(arg, "ignore-in-object-files") == 0) {
    li.unresolved_in_objects = kam_unresolved_ignore;
    li.unresolved_in_shared_libs = kam_unresolved_report;
  } else if (strcmp(arg, "ignore-in-shared-libs") == 0) {
    li.unresolved_in_objects = kam_unresolved_report;
    li.unresolved_in_shared_libs = kam_unresolved_ignore;
  } else {
    msg_stderr("%F%P: bad --unresolved-symbols option: %s\n", arg);
  }
}

// The position in the table is the stored value, so "warn" gives 2. The order of the words must
// therefore stay in step with whatever reads orphan_handling. Case is ignored here, unlike for the
// other keyword arguments in these handlers.
void set_orphan_handling(const char* arg) {
  static const char* const modes[] = {"place", "discard", "warn", "error"};
  for (int i = 0; i < 4; ++i) {
    if (strcasecmp(arg, modes[i]) == 0) {
      link_config.orphan_handling = i;
      return;
    }
  }
  msg_stderr("%F%P: invalid argument to option \"--orphan-handling\"\n");
}

// -R: a file (not a directory) gives its symbols only; otherwise the name
// is a run path.
void just_symbols(const char* name) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as a directory. A name that
  // cannot be examined is no error here; it falls through and becomes a run path.
  if (stat(name, &st) == 0 && !S_ISDIR(st.st_mode)) {
    lang_input_stmt_add(name, INPUT_KIND_SYMBOLS_ONLY, options_input_target);
    return;
  }
  // The path joins the same list as -rpath, with the same duplicate check, so the two options can
  // be mixed and keep their order.
  link_args.rpath = path_append(link_args.rpath, name, true);
}

void verbose(const char* arg) {
  version_text_print(1);
  link_args.version_printed = true;
  link_args.verbose = true;
  // A negative value other than -1 lifts the limit on overflow reports; -1 would silence them
  // instead.
  reloc_overflow_limit = -2;
  // The argument is optional, so the null test must come before the conversion. Plain --verbose
  // and --verbose=1 do the same; --verbose=2 also asks for the plug-in listing.
  if (arg != nullptr && c_number(arg, "%F%P: invalid number `%s'\n") > 1)
    options_call_plugin_verbose();
}

// The output kind and its layout.
bool apply_output_kind_option(int code, const char* arg, int argc, char** argv,
                              int last_optind) {
  kam_link_info& li = link_info;
  linker_config& cfg = link_config;
  linker_args& args = link_args;
  // Like the other apply_ routines below, this returns true when it has dealt with CODE and false
  // to let options_apply try the next group. A new case must leave the switch with break, or the
  // option would be reported as unknown or run into the next case.
  switch (code) {
    case OPTION_SHARED:
      set_dynamic_output(kam_output_shared);
      break;
    case OPTION_PIE:
      set_dynamic_output(kam_output_pie);
      break;
    case OPTION_NO_PIE:
      // Assigned without a check, so it also cancels an earlier -shared. The unresolved-symbol
      // defaults that -shared filled in stay as they are.
      li.output_kind = kam_output_exec;
      break;
    case 'r':
    case 'i':
      set_relocatable(code, argc, argv, last_optind, false);
      break;
    case OPTION_UR:
      set_relocatable(code, argc, argv, last_optind, true);
      break;
    case OPTION_TASK_LINK:
      li.task_link = 1;
      set_relocatable(code, argc, argv, last_optind, true);
      break;
    case 'n':
      cfg.text_read_only = true;
      cfg.demand_paged = false;
      // Changes the flag for the inputs that follow; a later -Bdynamic or "-a shared" sets it to 1
      // again.
      input_flags.dynamic = 0;
      break;
    case 'N':
      cfg.text_read_only = false;
      cfg.demand_paged = false;
      input_flags.dynamic = 0;
      break;
    case OPTION_NO_OMAGIC:
      // Brings back read-only text and demand paging after -N or -n, but leaves
      // input_flags.dynamic at 0. Linking against shared libraries again takes a separate option.
      cfg.text_read_only = true;
      cfg.demand_paged = true;
      break;
    case 'G':
      small_data_size = c_number(arg, "%F%P: invalid number `%s'\n");
      break;
    case 'O':
      // The level is reduced to on or off: -O1 and -O2 both give 1, -O0 gives 0, and so does text
      // that does not begin with a number.
      li.optimize = c_number(arg) != 0;
      break;
    case 'q':
      li.emit_relocs = 1;
      break;
    case OPTION_EMBEDDED_RELOCS:
      args.embedded_relocs = true;
      break;
    case OPTION_SPLIT_BY_RELOC:
      // The argument is optional for both split options, and a null pointer selects the built-in
      // value: 32768 here and 1 for splitting by file.
      cfg.split_by_reloc = arg != nullptr ? static_cast<uint32_t>(c_number(arg)) : 32768;
      break;
    case OPTION_SPLIT_BY_FILE:
      cfg.split_by_file = arg != nullptr ? c_number(arg) : 1;
      break;
    case OPTION_EB:
      args.endian = endian_big;
      break;
    case OPTION_EL:
      args.endian = endian_little;
      break;
    case OPTION_TRADITIONAL_FORMAT:
      li.traditional_format = 1;
      break;
    case OPTION_FORCE_EXE_SUFFIX:
      args.force_exe_suffix = true;
      break;
    default:
      return false;
  }
  return true;
}

// The output file, its format and architecture.
bool apply_output_file_option(int code, const char* arg) {
  linker_args& args = link_args;
  switch (code) {
    case 'o':
      lang_output_name_set(arg, false);
      break;
    case OPTION_OFORMAT:
      options_call_output_format(arg);
      break;
    case 'b':
      options_call_target(arg);
      break;
    case 'A': {
      // Lowers a pool copy, so the argument word itself stays as the user typed it.
      char* lower = lang_pool_strdup(arg);
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which a plain char above 127 may have.
      for (char* p = lower; *p != '\0'; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
      options_call_arch(lower);
      break;
    }
    case OPTION_OUT_IMPLIB:
      args.implib_filename = arg;
      break;
    case OPTION_PRINT_OUTPUT_FORMAT:
      args.print_output_format = true;
      break;
    // Both must still be claimed here although nothing is left to do; otherwise they would reach
    // the fatal usage message at the end of options_apply.
    case 'm':
    case OPTION_SYSROOT:
      break;  // read by main before the options
    default:
      return false;
  }
  return true;
}

// Inputs, libraries, groups and the flags that inputs take.
bool apply_input_option(int code, const char* arg) {
  linker_config& cfg = link_config;
  linker_args& args = link_args;
  options_parser_state& st = options_state;
  switch (code) {
    case 'l':
      // The target is taken as it stands at this point, so -b affects the libraries and files
      // after it and not those before it.
      lang_input_stmt_add(arg, INPUT_KIND_LIBRARY, options_input_target);
      break;
    case 'L':
      options_call_search_dir(arg);
      break;
    case 'Y':
      // Keeps a pointer into the argument: "P,/lib:/usr/lib" is stored as "/lib:/usr/lib". A
      // second -Y replaces the first; the directories are not added to the search list here.
      st.default_dirs = strncmp(arg, "P,", 2) == 0 ? arg + 2 : arg;
      break;
    case 'R':
      just_symbols(arg);
      break;
    case '(':
      options_call_group_open();
      ++st.group_depth;
      break;
    case ')':
      // Tested before the group is closed, so a ')' without a matching '(' never reaches the
      // statement tree and the depth does not go below zero.
      if (st.group_depth == 0) msg_stderr("%F%P: group ended before it began (--help for usage)\n");
      options_call_group_close();
      --st.group_depth;
      break;
    case OPTION_WHOLE_ARCHIVE:
      input_flags.whole_archive = 1;
      break;
    case OPTION_NO_WHOLE_ARCHIVE:
      input_flags.whole_archive = 0;
      break;
    case OPTION_AS_NEEDED:
      input_flags.as_needed = 1;
      break;
    case OPTION_NO_AS_NEEDED:
      input_flags.as_needed = 0;
      break;
    case OPTION_ADD_DT_NEEDED:
      input_flags.add_needed_for_dynamic = 1;
      break;
    case OPTION_NO_ADD_DT_NEEDED:
      input_flags.add_needed_for_dynamic = 0;
      break;
    case OPTION_CALL_SHARED:
      input_flags.dynamic = 1;
      break;
    case OPTION_NON_SHARED:
      input_flags.dynamic = 0;
      break;
    case 'a':
      if (strcmp(arg, "archive") == 0)
        input_flags.dynamic = 0;
      else if (strcmp(arg, "shared") == 0 || strcmp(arg, "default") == 0)
        input_flags.dynamic = 1;
      else
        msg_stderr("%F%P: unrecognized -a option `%s'\n", arg);
      break;
    case OPTION_PUSH_STATE:
      input_flags_push();
      break;
    case OPTION_POP_STATE:
      input_flags_pop();
      break;
    case OPTION_REMAP_INPUTS: {
      const char* eq = strchr(arg, '=');
      if (eq == nullptr) msg_stderr("%F%P: invalid argument to option --remap-inputs\n");
      // "a.o=b.o" gives pattern "a.o" and file "b.o". The pattern is copied because it ends at
      // '=', while the file is the tail of ARG and is already terminated.
      options_call_remap_inputs(lang_pool_strndup(arg, static_cast<uint64_t>(eq - arg)), eq + 1);
      break;
    }
    case OPTION_REMAP_INPUTS_FILE:
      if (!options_call_remap_inputs_file(arg))
        msg_stderr("%F%P: failed to add remap file %s\n", arg);
      break;
    case OPTION_NOSTDLIB:
      cfg.only_cmdline_lib_dirs = true;
      break;
    case OPTION_ACCEPT_UNKNOWN_INPUT_ARCH:
      args.accept_unknown_input_arch = true;
      break;
    case OPTION_NO_ACCEPT_UNKNOWN_INPUT_ARCH:
      args.accept_unknown_input_arch = false;
      break;
    case OPTION_NO_WARN_MISMATCH:
      args.warn_mismatch = false;
      break;
    case OPTION_NO_WARN_SEARCH_MISMATCH:
      args.warn_search_mismatch = false;
      break;
    case 't':
      // A count and not a flag, so giving -t twice can be told apart from giving it once.
      ++args.trace_files;
      break;
    case OPTION_PLUGIN:
      options_call_plugin(arg);
      break;
    case OPTION_PLUGIN_OPT:
      if (!options_call_plugin_opt(arg)) msg_stderr("%F%P: bad -plugin-opt option\n");
      break;
    case OPTION_PLUGIN_SAVE_TEMPS:
      cfg.plugin_save_temps = true;
      break;
    default:
      return false;
  }
  return true;
}

// Scripts and symbol lists read from files or the command line.
bool apply_script_option(int code, const char* arg) {
  linker_args& args = link_args;
  options_parser_state& st = options_state;
  switch (code) {
    case 'T':
      options_call_script_file(arg);
      break;
    case OPTION_DEFAULT_SCRIPT:
      // Only remembered here, unlike -T, which is passed on at once; the last one given wins.
      args.default_script = arg;
      break;
    case 'c':
      options_call_mri_script(arg);
      break;
    case OPTION_DEFSYM:
      ++defsym_count;
      options_call_defsym(arg, defsym_count);
      break;
    case OPTION_VERSION_SCRIPT:
      options_call_version_script(arg);
      break;
    case OPTION_DYNAMIC_LIST:
      options_call_dynamic_list(arg);
      // The data mode is sticky: after --dynamic-list-data a list is still read, but the mode
      // stays as it was. In the opposite order the data mode replaces dynamic_list_given, so the
      // order of the two options does not matter.
      if (st.dynamic_list != dynamic_list_data_mode) st.dynamic_list = dynamic_list_given;
      break;
    case OPTION_DYNAMIC_LIST_DATA:
      st.dynamic_list = dynamic_list_data_mode;
      break;
    case OPTION_DYNAMIC_LIST_CPP_NEW:
    case OPTION_DYNAMIC_LIST_CPP_TYPEINFO:
      if (code == OPTION_DYNAMIC_LIST_CPP_NEW)
        options_call_dynamic_list_cpp_new();
      else
        options_call_dynamic_list_cpp_typeinfo();
      if (st.dynamic_list != dynamic_list_data_mode) st.dynamic_list = dynamic_list_given;
      break;
    case OPTION_EXPORT_DYNAMIC_SYMBOL: {
      // The new node goes in front, so patterns a and then b leave the list as b, a. Both fields
      // are filled in here.
      auto* n = static_cast<lang_name_list*>(lang_pool_alloc(sizeof(lang_name_list)));
      n->name = lang_pool_strdup(arg);
      n->next = st.export_patterns;
      st.export_patterns = n;
      break;
    }
    case OPTION_EXPORT_DYNAMIC_SYMBOL_LIST:
      options_call_export_dynamic_list(arg);
      st.export_list_read = true;
      break;
    case OPTION_SECTION_ORDERING_FILE:
      // Repeating the same name is silent. A different name gives a warning and then replaces the
      // earlier one, so the last file wins.
      if (args.section_ordering_file != nullptr && strcmp(args.section_ordering_file, arg) != 0)
        msg_stderr("%P: warning: section ordering file changed.  Ignoring earlier definition\n");
      args.section_ordering_file = arg;
      break;
    default:
      return false;
  }
  return true;
}

// Symbols: the entry, undefined and wrapped names, definitions and resolution.
bool apply_symbol_option(int code, const char* arg) {
  kam_link_info& li = link_info;
  linker_config& cfg = link_config;
  linker_args& args = link_args;
  options_parser_state& st = options_state;
  switch (code) {
    case 'e':
      options_call_entry(arg);
      break;
    case 'u':
      lang_undef_enter(arg);
      break;
    case OPTION_REQUIRE_DEFINED:
      lang_forced_undef_add(arg);
      break;
    case 'y':
      main_trace_symbol_add(arg);
      break;
    case OPTION_WRAP:
      main_wrap_symbol_add(arg);
      break;
    case OPTION_IGNORE_UNRESOLVED_SYMBOL:
      main_ignore_unresolved_add(&li, arg);
      break;
    case OPTION_RETAIN_SYMBOLS_FILE:
      main_retain_symbols_read(arg);
      break;
    case OPTION_INIT:
      // The argument is stored as a pointer and not copied, as with most file and symbol names in
      // these handlers, so the argument words must stay alive and unchanged as long as the
      // settings are used.
      li.init_function = arg;
      break;
    case OPTION_FINI:
      li.fini_function = arg;
      break;
    case 'E':
      li.export_dynamic = 1;
      break;
    case OPTION_NO_EXPORT_DYNAMIC:
      li.export_dynamic = 0;
      break;
    case OPTION_SYMBOLIC:
      // Only the choice is noted; the three symbolic options overwrite one another and the last
      // one stands. Nothing is done to the dynamic list at this point.
      st.symbolic = symbolic_all;
      break;
    case OPTION_SYMBOLIC_FUNCTIONS:
      st.symbolic = symbolic_functions;
      break;
    case OPTION_NO_SYMBOLIC:
      st.symbolic = symbolic_unset;
      break;
    case 'd':
      args.force_common_definition = true;
      break;
    case OPTION_NO_DEFINE_COMMON:
      li.inhibit_common_definition = 1;
      break;
    case OPTION_SORT_COMMON:
      // The argument is optional and leaving it out means descending, so the null test has to come
      // before strcmp.
      if (arg == nullptr || strcmp(arg, "descending") == 0)
        cfg.sort_common = sort_common_descending;
      else if (strcmp(arg, "ascending") == 0)
        cfg.sort_common = sort_common_ascending;
      else
        msg_stderr("%F%P: invalid common section sorting option: %s\n", arg);
      break;
    case OPTION_DEFAULT_SYMVER:
      li.create_default_symver = 1;
      break;
    case OPTION_DEFAULT_IMPORTED_SYMVER:
      li.default_imported_symver = 1;
      break;
    case OPTION_ALLOW_MULTIPLE_DEFINITION:
      li.allow_multiple_definition = 1;
      break;
    case OPTION_DISABLE_MULTIPLE_ABS_DEFS:
      li.prohibit_multiple_abs_definition = 1;
      break;
    case OPTION_UNDEFINED_VERSION:
      li.allow_undefined_version = 1;
      break;
    case OPTION_NO_UNDEFINED_VERSION:
      li.allow_undefined_version = 0;
      break;
    case OPTION_NO_UNDEFINED:
      // Once this is stored the policy no longer counts as unset, so a later -shared does not
      // relax it.
      li.unresolved_in_objects = kam_unresolved_report;
      break;
    case OPTION_ALLOW_SHLIB_UNDEFINED:
      li.unresolved_in_shared_libs = kam_unresolved_ignore;
      break;
    case OPTION_NO_ALLOW_SHLIB_UNDEFINED:
      li.unresolved_in_shared_libs = kam_unresolved_report;
      break;
    case OPTION_UNRESOLVED_SYMBOLS:
      set_unresolved_symbols(arg);
      break;
    case OPTION_WARN_UNRESOLVED_SYMBOLS:
      // Leaves the ignore or report policies untouched; the two options differ only in this flag,
      // and the later one wins.
      li.warn_unresolved = 1;
      break;
    case OPTION_ERROR_UNRESOLVED_SYMBOLS:
      li.warn_unresolved = 0;
      break;
    case OPTION_ERROR_HANDLING_SCRIPT:
      args.error_handling_script = arg;
      break;
    default:
      return false;
  }
  return true;
}

// Which symbols the output keeps.
bool apply_strip_option(int code) {
  kam_link_info& li = link_info;
  switch (code) {
    case 's':
      // -s and -S write the same field, so the later one decides. The strip-discarded flag is
      // separate and neither of them changes it.
      li.strip = kam_strip_all;
      break;
    case 'S':
      li.strip = kam_strip_debugger;
      break;
    case OPTION_STRIP_DISCARDED:
      li.strip_discarded = 1;
      break;
    case OPTION_NO_STRIP_DISCARDED:
      li.strip_discarded = 0;
      break;
    case 'x':
      // The three discard options also share one field, and the last one stands.
      li.discard = kam_discard_all;
      break;
    case 'X':
      li.discard = kam_discard_l;
      break;
    case OPTION_DISCARD_NONE:
      li.discard = kam_discard_none;
      break;
    default:
      return false;
  }
  return true;
}

// Sections and layout.
bool apply_section_option(int code, const char* arg) {
  kam_link_info& li = link_info;
  linker_config& cfg = link_config;
  linker_args& args = link_args;
  switch (code) {
    case OPTION_GC_SECTIONS:
      li.gc_sections = 1;
      break;
    case OPTION_NO_GC_SECTIONS:
      li.gc_sections = 0;
      break;
    case OPTION_PRINT_GC_SECTIONS:
      li.print_gc_sections = 1;
      break;
    case OPTION_NO_PRINT_GC_SECTIONS:
      li.print_gc_sections = 0;
      break;
    case OPTION_GC_KEEP_EXPORTED:
      li.gc_keep_exported = 1;
      break;
    case OPTION_SECTION_START:
      section_start(arg);
      break;
    case OPTION_TBSS:
      options_segment_address(".bss", arg);
      break;
    case OPTION_TDATA:
      options_segment_address(".data", arg);
      break;
    case OPTION_TTEXT:
      options_segment_address(".text", arg);
      break;
    case OPTION_TTEXT_SEGMENT:
    case OPTION_IMAGE_BASE:
      // Two spellings of one request; the section name is what tells options_segment_address which
      // address is meant.
      options_segment_address(".text-segment", arg);
      break;
    case OPTION_TRODATA_SEGMENT:
      options_segment_address(".rodata-segment", arg);
      break;
    case OPTION_TLDATA_SEGMENT:
      options_segment_address(".ldata-segment", arg);
      break;
    case OPTION_UNIQUE:
      // With a name, only that section is asked for; without one, the setting covers all orphan
      // sections. The two forms are independent and can be combined.
      if (arg != nullptr)
        options_call_unique_section(arg);
      else
        cfg.unique_orphan_sections = true;
      break;
    case OPTION_SORT_SECTION:
      if (strcmp(arg, "name") == 0)
        args.sort_section = sort_section_by_name;
      else if (strcmp(arg, "alignment") == 0)
        args.sort_section = sort_section_by_alignment;
      else
        msg_stderr("%F%P: invalid section sorting option: %s\n", arg);
      break;
    case OPTION_ORPHAN_HANDLING:
      set_orphan_handling(arg);
      break;
    case OPTION_CHECK_SECTIONS:
      args.check_section_addresses = 1;
      break;
    case OPTION_NO_CHECK_SECTIONS:
      args.check_section_addresses = 0;
      break;
    case OPTION_NON_CONTIGUOUS_REGIONS:
      li.non_contiguous_regions = 1;
      break;
    case OPTION_NON_CONTIGUOUS_REGIONS_WARNINGS:
      li.non_contiguous_regions_warnings = 1;
      break;
    case OPTION_FORCE_GROUP_ALLOCATION:
      args.force_group_allocation = true;
      break;
    case OPTION_RELAX:
      // Not a plain on/off flag: --relax stores 0 and --no-relax stores 2, so a test for non-zero
      // would read the choice backwards.
      li.relax_setting = 0;
      break;
    case OPTION_NO_RELAX:
      li.relax_setting = 2;
      break;
    case OPTION_SPARE_DYNAMIC_TAGS: {
      // A count the setting cannot hold is no count (a negative one is
      // refused when the dynamic section is sized).
      const int64_t count = static_cast<int64_t>(c_number(arg));
      if (count > INT_MAX || count < INT_MIN) msg_stderr("%F%P: invalid number `%s'\n", arg);
      li.spare_dynamic_tags = static_cast<int>(count);
      break;
    }
    case OPTION_HASH_SIZE: {
      const uint64_t size = c_number(arg);
      // Zero stands for both a given 0 and text without a number. The previous size is then kept.
      if (size != 0)
        cfg.hash_table_size = size;
      else
        msg_stderr("%X%P: --hash-size needs a numeric argument\n");
      break;
    }
    case OPTION_REDUCE_MEMORY_OVERHEADS:
      li.reduce_memory = 1;
      // Fills in a size only when none has been chosen: "--hash-size=4096
      // --reduce-memory-overheads" keeps 4096, and a --hash-size that comes later replaces 1021.
      if (cfg.hash_table_size == 0) cfg.hash_table_size = 1021;
      break;
    case OPTION_MAX_CACHE_SIZE:
      li.max_cache_size = c_number(arg, "%F%P: invalid cache memory size: %s\n");
      break;
    case OPTION_NO_KEEP_MEMORY:
      li.keep_memory = 0;
      break;
    default:
      return false;
  }
  return true;
}

// Dynamic linking.
bool apply_dynamic_option(int code, const char* arg) {
  kam_link_info& li = link_info;
  linker_args& args = link_args;
  switch (code) {
    case 'I':
      args.interpreter = arg;
      // Naming an interpreter cancels an earlier --no-dynamic-linker. The opposite order only sets
      // the flag and leaves the stored path in place, so the flag has to be looked at as well as
      // the path.
      li.no_interpreter = 0;
      break;
    case OPTION_NO_DYNAMIC_LINKER:
      li.no_interpreter = 1;
      break;
    case 'h':
      // An empty name is turned down only when it would replace a non-empty one; as the first -h
      // it is stored. The message is a notice and parsing goes on.
      if (arg[0] == '\0' && args.soname != nullptr && args.soname[0] != '\0')
        msg_stderr("%P: SONAME must not be empty string; keeping previous one\n");
      else
        args.soname = arg;
      break;
    case OPTION_RPATH:
      args.rpath = path_append(args.rpath, arg, true);
      break;
    case OPTION_RPATH_LINK:
      // Duplicates are kept here, unlike for -rpath.
      args.rpath_link = path_append(args.rpath_link, arg, false);
      break;
    case 'F':
      args.filter_shlib = arg;
      break;
    case 'f':
      // Each -f adds a filter, whereas -F above holds a single name and the last one wins.
      add_auxiliary_filter(arg);
      break;
    case OPTION_VERSION_EXPORTS_SECTION:
      args.version_exports_section = arg;
      break;
    case OPTION_WARN_TEXTREL:
      li.textrel_check = 1;
      break;
    case OPTION_WARN_ALTERNATE_EM:
      li.warn_alternate_em = 1;
      break;
    default:
      return false;
  }
  return true;
}

// Reports, the map, information and help.
bool apply_report_option(int code, const char* arg) {
  kam_link_info& li = link_info;
  linker_config& cfg = link_config;
  linker_args& args = link_args;
  switch (code) {
    case 'M':
      // Shares the field with -Map, so "-M -Map=x" writes to x and the opposite order goes back to
      // "-".
      cfg.map_filename = "-";
      break;
    case OPTION_MAP:
      cfg.map_filename = arg;
      break;
    case OPTION_CREF:
      args.cref = true;
      li.notice_all = 1;
      break;
    case OPTION_PRINT_MEMORY_USAGE:
      args.print_memory_usage = true;
      break;
    case OPTION_PRINT_MAP_DISCARDED:
      cfg.print_map_discarded = true;
      break;
    case OPTION_NO_PRINT_MAP_DISCARDED:
      cfg.print_map_discarded = false;
      break;
    case OPTION_PRINT_MAP_LOCALS:
      cfg.print_map_locals = true;
      break;
    case OPTION_NO_PRINT_MAP_LOCALS:
      cfg.print_map_locals = false;
      break;
    case OPTION_DEPENDENCY_FILE:
      cfg.dependency_file = arg;
      break;
    case OPTION_STATS:
      cfg.stats = true;
      break;
    case OPTION_VERBOSE:
      verbose(arg);
      break;
    case 'v':
      version_text_print(0);
      args.version_printed = true;
      break;
    case 'V':
      version_text_print(1);
      args.version_printed = true;
      break;
    case OPTION_VERSION:
      version_text_print(2);
      // exit_with_cleanup must not return: there is no break, and control would run on into the
      // help text. This holds for the exiting cases below too. Because options take effect one by
      // one, those before this one have been applied and those after it are not looked at.
      exit_with_cleanup(0);
    case OPTION_HELP:
      options_print_help();
      exit_with_cleanup(0);
    case OPTION_TARGET_HELP:
      emul_print_all_options(stdout);
      exit_with_cleanup(0);
    case OPTION_PRINT_SYSROOT:
      // With no sysroot, nothing is printed, and the exit status is still 0.
      if (lang_sysroot != nullptr && lang_sysroot[0] != '\0') printf("%s\n", lang_sysroot);
      exit_with_cleanup(0);
    case OPTION_DEMANGLE:
      args.demangling = true;
      if (arg != nullptr) {
        const demangler_style_code style = demangle_style_from_name(arg);
        // A style of 0 means the name was not recognised. Without an argument the style in force
        // is kept and only demangling is switched on.
        if (style == 0) msg_stderr("%F%P: unknown demangling style `%s'\n", arg);
        demangle_style_set(style);
      }
      break;
    case OPTION_NO_DEMANGLE:
      args.demangling = false;
      break;
    default:
      return false;
  }
  return true;
}

// Warnings, errors and the checks that give them.
bool apply_warning_option(int code, const char* arg) {
  kam_link_info& li = link_info;
  linker_config& cfg = link_config;
  switch (code) {
    case OPTION_FATAL_WARNINGS:
      cfg.fatal_warnings = true;
      break;
    case OPTION_NO_FATAL_WARNINGS:
      cfg.fatal_warnings = false;
      break;
    case 'w':
      cfg.no_warnings = true;
      // Also cancels an earlier --fatal-warnings. A --fatal-warnings after -w sets its flag again,
      // but no_warnings stays on.
      cfg.fatal_warnings = false;
      break;
    case OPTION_NOINHIBIT_EXEC:
      force_output = true;
      break;
    case OPTION_WARN_COMMON:
      cfg.warn_common = true;
      break;
    case OPTION_WARN_CONSTRUCTORS:
      cfg.warn_constructors = true;
      break;
    case OPTION_WARN_MULTIPLE_GP:
      cfg.warn_multiple_gp = true;
      break;
    case OPTION_WARN_ONCE:
      cfg.warn_once = true;
      break;
    case OPTION_WARN_SECTION_ALIGN:
      cfg.warn_section_align = true;
      break;
    case OPTION_WARN_EXECSTACK_OBJECTS:
      // One field holds three states: 0 for no warning, 1 for the general option and 2 for the
      // form limited to objects. The last of the three options wins; the error flag below is
      // separate.
      li.warn_execstack = 2;
      break;
    case OPTION_WARN_EXECSTACK:
      li.warn_execstack = 1;
      break;
    case OPTION_NO_WARN_EXECSTACK:
      li.warn_execstack = 0;
      break;
    case OPTION_ERROR_EXECSTACK:
      li.error_execstack = 1;
      break;
    case OPTION_NO_ERROR_EXECSTACK:
      li.error_execstack = 0;
      break;
    case OPTION_WARN_RWX_SEGMENTS:
      // The first field is inverted, so 0 asks for the warning. The second notes that the user
      // chose either way, which tells an explicit choice from the default; the error options do
      // not set it.
      li.no_warn_rwx_segments = 0;
      li.rwx_warning_set = 1;
      break;
    case OPTION_NO_WARN_RWX_SEGMENTS:
      li.no_warn_rwx_segments = 1;
      li.rwx_warning_set = 1;
      break;
    case OPTION_ERROR_RWX_SEGMENTS:
      li.error_rwx_segments = 1;
      break;
    case OPTION_NO_ERROR_RWX_SEGMENTS:
      li.error_rwx_segments = 0;
      break;
    case OPTION_ENABLE_LINKER_VERSION:
      linker_version_enabled = true;
      break;
    case OPTION_DISABLE_LINKER_VERSION:
      linker_version_enabled = false;
      break;
    case OPTION_CTF_VARIABLES:
      cfg.ctf_variables = true;
      break;
    case OPTION_NO_CTF_VARIABLES:
      cfg.ctf_variables = false;
      break;
    case OPTION_CTF_SHARE_TYPES:
      if (strcmp(arg, "share-unconflicted") == 0)
        cfg.ctf_share_duplicated = false;
      else if (strcmp(arg, "share-duplicated") == 0)
        cfg.ctf_share_duplicated = true;
      else
        msg_stderr("%F%P: bad --ctf-share-types option: %s\n", arg);
      break;
    default:
      return false;
  }
  return true;
}

// Accepted and ignored (or only checked).
bool apply_ignored_option(int code, const char* arg) {
  switch (code) {
    // Claimed without effect, so that command lines using these options do not end in the usage
    // message.
    case 'g':
    case OPTION_IGNORE:
      break;
    case OPTION_ASSERT:
      // The word is checked but changes no setting; anything outside these four is fatal.
      if (strcmp(arg, "definitions") != 0 && strcmp(arg, "nodefinitions") != 0 &&
          strcmp(arg, "nosymbolic") != 0 && strcmp(arg, "pure-text") != 0)
        msg_stderr("%F%P: unrecognized -assert option `%s'\n", arg);
      break;
    default:
      return false;
  }
  return true;
}

}  // namespace

// Applies one option code returned by getopt. The argument comes from the global optarg, so this
// must run before the next getopt call overwrites it. LAST_OPTIND is the value of optind from
// before the option was read, which set_relocatable compares with the current one.
void options_apply(int code, int argc, char** argv, int last_optind) {
  const char* arg = optarg;
  if (code == '?') {
    // options_parse reports it before asking here.
    msg_stderr("%F%P: use the --help option for usage information\n");
    return;
  }
  // GNU getopt can return 1 for plain words in place, which keeps files in order with the options
  // around them; a file therefore gets the -b target in force where it stands.
  if (code == 1) {  // a non-option word: an input file
    lang_input_stmt_add(arg, INPUT_KIND_FILE, options_input_target);
    return;
  }
  // The first group that returns true ends the chain. No code is claimed by two groups, so their
  // order has no effect on the result; a code added to two of them would be seen only by the
  // earlier one. Long codes start at 150, above the ASCII letters and the 1 used for files, so the
  // ranges do not collide.
  if (apply_output_kind_option(code, arg, argc, argv, last_optind) ||
      apply_output_file_option(code, arg) || apply_input_option(code, arg) ||
      apply_script_option(code, arg) || apply_symbol_option(code, arg) ||
      apply_strip_option(code) || apply_section_option(code, arg) ||
      apply_dynamic_option(code, arg) || apply_report_option(code, arg) ||
      apply_warning_option(code, arg) || apply_ignored_option(code, arg))
    return;
  // Reached only when no group claimed the code, for instance a table entry that has no case yet.
  msg_stderr("%F%P: use the --help option for usage information\n");
}
