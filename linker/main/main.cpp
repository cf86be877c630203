// The vk program: start-up, reading the command line and the script,
// running the link, the side files, and keeping or deleting the output.

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <ctime>
#include <new>
#include <string>
#include <strings.h>

#include "linker/callbacks.h"
#include "linker/cref.h"
#include "linker/ctor_sets.h"
#include "linker/ldmap.h"
#include "linker/emulation.h"
#include "linker/exptree.h"
#include "linker/front_hooks.h"
#include "linker/image_output.h"
#include "linker/input_search.h"
#include "linker/lang.h"
#include "linker/load_inputs.h"
#include "linker/messages.h"
#include "linker/object_only.h"
#include "linker/mri.h"
#include "linker/option_calls.h"
#include "linker/options.h"
#include "linker/phases.h"
#include "linker/plugin.h"
#include "linker/script/lexer.h"
#include "linker/script/parser.h"
#include "linker/settings.h"
#include "objfile/compress.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/ppc64/ppc64_dynreloc_share.h"
#include "objfile/targets.h"
#include "support/alloc.h"
#include "support/argv.h"
#include "support/host.h"
#include "support/paths.h"

// The arguments read from response files (see main).
char** main_read_arguments;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kInputsClosedAtExit = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kInputsClosedAtExit = true;
#else
constexpr bool kInputsClosedAtExit = false;
#endif
#else
constexpr bool kInputsClosedAtExit = false;
#endif

kam_error_reporter previous_error_reporter;
kam_assert_reporter previous_assert_reporter;
bool script_was_read;

void main_error_hook(const char* format, va_list args) {
  if (link_config.fatal_warnings) link_config.output_ok = false;
  previous_error_reporter(format, args);
}

void main_assert_hook(const char* format, const char* version, const char* source, int line,
                      ...) {
  link_config.output_ok = false;
  previous_assert_reporter(format, version, source, line);
}

void main_exit_cleanup() {
  msg_flush_deferred_reports();
  plugin_run_cleanup();
  image_output_discard();
  if (link_info.output != nullptr) {
    kam* out = link_info.output;
    link_info.output = nullptr;
    kam_close_after_done(out);
  }
  // The inputs were only read: the process is ending, and the system takes
  // back their memory, mappings and descriptors at once, where closing
  // each would visit every chunk of its records again (some 6 ms of a 0.15
  // s link of 4,000 small objects).  Under the sanitizers they are closed,
  // so that the checkers see every close and every block given back.
  if (kInputsClosedAtExit) {
    // Inputs close newest first: the C library finds a stream to close from
    // the newest end of its list, so that order keeps closing linear.
    std::vector<lang_input_statement_type*> opened;
    for (lang_input_statement_type* f = input_file_chain.head; f != nullptr;
         f = f->next_real_file)
      if (f->the_kam != nullptr) opened.push_back(f);
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
      kam_close_after_done((*it)->the_kam);
      (*it)->the_kam = nullptr;
    }
  }
  if (link_info.implib_output != nullptr) {
    kam* implib = link_info.implib_output;
    link_info.implib_output = nullptr;
    kam_close_after_done(implib);
  }
  // Only a regular file is removed: -o /dev/null stays.
  if (output_filename != nullptr && lang_delete_output_on_failure) {
    unlink_regular_file(output_filename);
    if (link_args.implib_filename != nullptr) unlink_regular_file(link_args.implib_filename);
  }
  search_lists_free();
}

// Copies the script file opened last to standard output (--verbose).
void main_echo_script() {
  FILE* f = script_current_file;
  if (f == nullptr) return;
  rewind(f);
  char buf[8193];
  size_t got;
  while ((got = fread(buf, 1, 8192, f)) > 0) {
    buf[got] = '\0';
    printf("%s", buf);
  }
  rewind(f);
}

void parse_script_file(const char* path) {
  lang_statement_union_type** before = statement_list.tail;
  script_open_user(path);
  lex_set_input_kind(script_input_script);
  script_parse();
  // A script with INSERT adds to the default script instead of replacing it.
  for (lang_statement_union_type* s = *before; s != nullptr; s = s->header.next)
    if (s->header.kind == STMT_INSERT) return;
  script_was_read = true;
}

void parse_version_script(const char* path) {
  script_open_for_parse(path);
  lex_set_input_kind(script_input_version);
  script_parse();
}

void parse_dynamic_list(const char* path) {
  script_open_for_parse(path);
  lex_set_input_kind(script_input_dynamic_list);
  script_parse();
}

// An input in no object format is read as a script, on trust: its first
// invalid character says it was not one.
void parse_script_in_place(const char*) {
  lex_set_input_kind(script_input_script);
  lex_assumed_script = true;
  script_parse();
  lex_assumed_script = false;
}

void parse_defsym(const char* text, unsigned line) {
  lex_push_string(text, "--defsym", line);
  lex_set_input_kind(script_input_defsym);
  script_parse();
}

bool ends_with_nocase(const char* name, const char* suffix) {
  const size_t n = strlen(name), k = strlen(suffix);
  return n >= k && strcasecmp(name + n - k, suffix) == 0;
}

// --force-exe-suffix: a copy of the output named with ".exe" added.
void exe_copy(const char* name) {
  if (strlen(name) >= 4 && (ends_with_nocase(name, ".exe") || ends_with_nocase(name, ".dll")))
    return;
  std::string dst_name = std::string(name) + ".exe";
  FILE* src = fopen(name, "r");
  FILE* dst = fopen(dst_name.c_str(), "w");
  if (src == nullptr) msg_stderr("%F%P: unable to open for source of copy `%s'\n", name);
  if (dst == nullptr)
    msg_stderr("%F%P: unable to open for destination of copy `%s'\n", dst_name.c_str());
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, src)) > 0)
    if (fwrite(buf, 1, got, dst) != got)
      msg_stderr("%P: error writing file `%s'\n", dst_name.c_str());
  fclose(src);
  if (fclose(dst) != 0) msg_stderr("%P: error closing file `%s'\n", dst_name.c_str());
}

void out_of_memory() { must_fail_alloc(0); }

// The front end's calls into the script reader, the plug-in host, the map,
// the cross-reference table, the constructor sets, the dependency file and
// the object-only output.
frontend_hooks program_hooks() {
  return frontend_hooks{
      .read_script_file = parse_script_file,
      .read_defsym = parse_defsym,
      .read_mri_script = mri_script_read,
      .read_version_script = parse_version_script,
      .read_dynamic_list = parse_dynamic_list,
      .push_script_file = lex_include_file,
      .parse_input_script = parse_script_in_place,
      .current_script_name = lex_current_script_file,
      .load_plugin = plugin_load_one,
      .plugin_option = plugin_add_option,
      .offer_to_plugins = plugin_claim_member,
      .plugins_may_claim = plugin_may_claim,
      .note_dependency = depfile_add_name,
      .note_cross_reference = cref_note,
      .map_symbol_line = lang_map_symbol,
      .add_set_element = ctorset_add_element,
      .check_object_only = cmdline_object_only_note,
      .object_only_member_wanted = cmdline_object_only_member_wanted,
  };
}

}  // namespace

int main(int argc, char** argv) {
  // A link allocates much, frees little and exits: its heap's first 256 MiB
  // are set aside up front, so that the heap grows in a few large steps
  // rather than a system call every few records.
  host_prepare_heap(uint64_t{256} << 20);
  const clock_t start_time = clock();
  setlocale(LC_MESSAGES, "");
  setlocale(LC_CTYPE, "");
  std::set_new_handler(out_of_memory);
  program_name = argv[0];
  set_alloc_program_name(program_name);
  char** const given = argv;
  argv_expand_response_files(&argc, &argv);
  // Arguments read from response files live as long as the run: options
  // keep pointers into them, and some are respelled (-G, -lNAME) in place.
  if (argv != given) {
    main_read_arguments = static_cast<char**>(must_malloc((uint64_t{1} + argc) * sizeof(char*)));
    memcpy(main_read_arguments, argv, (uint64_t{1} + argc) * sizeof(char*));
  }
  if (kam_init_error_state() != KAM_INTERFACE_VALUE)
    msg_stderr("%F%P: fatal error: libkam ABI mismatch\n");
  kam_set_message_program_name(program_name);
  previous_assert_reporter = kam_install_assert_reporter(main_assert_hook);
  previous_error_reporter = kam_install_error_reporter(main_error_hook);
  exit_register(main_exit_cleanup);
  exit_register(cmdline_remove_object_only_files);

  const char* sysroot = nullptr;
  for (int i = 1; i < argc; i++)
    if (strncmp(argv[i], "--sysroot=", 10) == 0) sysroot = argv[i] + 10;
  input_sysroot_set(sysroot);

  if (!kam_choose_default_target("powerpc64-unknown-freebsd15.1")) {
    msg_stderr("%X%P: can't set KAM default target to `%s': %E\n",
               "powerpc64-unknown-freebsd15.1");
    exit_with_cleanup(1);
  }
  linker_settings_defaults(&main_link_callbacks);
  arch_add("");
  front_hooks = program_hooks();

  const char* emulation_name = emul_choose_name(argc, argv);
  emul_select_by_name(emulation_name);
  lang_default_target = emul_call_pick_target(argc, argv);

  lang_engine_setup(false);
  exp_defined_table_init();
  emul_call_parse_begin();

  lang_has_input_file = false;
  options_parse(argc, argv);
  plugin_load_all();
  if (link_config.hash_table_size != 0)
    kam_hash_set_default_buckets(static_cast<uint32_t>(link_config.hash_table_size));
  emul_call_define_symbols();

  if (!script_was_read && link_args.default_script != nullptr)
    parse_script_file(link_args.default_script);
  const char* builtin = nullptr;
  bool builtin_is_file = false;
  if (!script_was_read) {
    int is_file = 0;
    builtin = emul_call_builtin_script(&is_file);
    builtin_is_file = builtin != nullptr && is_file != 0;
    if (builtin_is_file) {
      script_open_emulation_file(builtin);
      lex_set_input_kind(script_input_script);
      script_parse();
    } else if (builtin != nullptr && *builtin != '\0') {
      lex_push_string(builtin, "built in linker script", 1);
      lex_set_input_kind(script_input_script);
      script_parse();
    }
  }
  // The emulation's own script (not one read from a file) places the
  // dynamic-relocation sections of a family of names together.
  ppc64_dynrelocs_shared_by_family = !script_was_read && builtin != nullptr && !builtin_is_file;
  if (link_args.verbose) {
    if (script_was_read)
      printf("using external linker script: %s", script_current_name);
    else
      printf("using internal linker script:");
    printf("\n==================================================\n");
    if (script_was_read || builtin_is_file)
      main_echo_script();
    else if (builtin != nullptr)
      fputs(builtin, stdout);
    printf("\n==================================================\n");
  }
  if (link_args.section_ordering_file != nullptr) {
    FILE* saved = script_current_file;
    const char* saved_name = script_current_name;
    script_open_for_parse(link_args.section_ordering_file);
    if (link_args.verbose) main_echo_script();
    script_current_file = saved;
    script_current_name = saved_name;
    lex_set_input_kind(script_input_section_ordering);
    script_parse();
  }
  linker_settings_after_script();
  if (link_args.print_output_format)
    printf("%s\n", lang_pick_output_target(lang_output_target, nullptr, lang_default_target));
  lang_output_stmt_add();
  if (argc == 2 && link_args.version_printed) exit_with_cleanup(0);
  if (link_info.inhibit_common_definition && !kam_link_dll(&link_info))
    msg_stderr("%F%P: --no-define-common may not be used without -shared\n");
  if (!lang_has_input_file) {
    if (link_args.version_printed || link_args.print_output_format) exit_with_cleanup(0);
    msg_flush_option_notes();
    msg_stderr("%F%P: no input files\n");
  }
  if (link_args.verbose) msg_stdout("%P: mode %s\n", emulation_name);
  emul_call_parse_end();
  msg_flush_option_notes();

  if (link_config.map_filename != nullptr) {
    if (strcmp(link_config.map_filename, "-") == 0) {
      link_config.map_file = stdout;
    } else {
      link_config.map_file = fopen(link_config.map_filename, "w");
      if (link_config.map_file == nullptr) {
        kam_set_error(KAM_E_SYSCALL);
        msg_stderr("%F%P: cannot open map file %s: %E\n", link_config.map_filename);
      }
    }
    link_info.has_map_file = 1;
  }

  lang_run_phases();

  if (!kam_link_relocatable(&link_info))
    link_info.output->file_flags |= KAM_FILE_EXEC;
  else
    link_info.output->file_flags &= ~static_cast<flagword>(KAM_FILE_EXEC);
  // --compress-debug-sections: the library compresses the debugging
  // sections as it writes them, where the output format allows it.
  if (link_config.compress_debug > 0 && link_config.compress_debug < static_cast<int>(KAM_COMPRESS_UNKNOWN))
    link_info.output->file_flags |=
        kam_compression_file_flags(static_cast<uint32_t>(link_config.compress_debug)) &
        link_info.output->target->allowed_file_flags;
  vkwrite_run();

  if (link_config.map_file != nullptr) lang_map_file_emit();
  if (link_args.cref)
    cref_print_table(link_config.map_file != nullptr ? link_config.map_file : stdout);
  if (lang_nocrossref_list != nullptr) nocross_check_all();
  if (link_args.print_memory_usage) lang_region_usage_report();
  if (link_config.map_file != nullptr) fflush(link_config.map_file);
  exp_defined_table_free();
  if (link_config.dependency_file != nullptr &&
      !depfile_write(link_config.dependency_file, output_filename))
    msg_stderr("%F%P: cannot open dependency file %s: %E\n", link_config.dependency_file);

  if (link_config.output_ok || force_output) {
    kam* out = link_info.output;
    link_info.output = nullptr;
    const bool closed =
        image_output_target() != nullptr ? image_output_finish(out) : kam_finish_and_close(out);
    if (!closed) {
      msg_stderr("%F%P: %s: final close failed: %E\n", output_filename);
    }
    // The output's section names live in the output-section table, so the
    // statement engine goes only once the output is closed.
    lang_engine_teardown();
    if (link_args.force_exe_suffix && !kam_link_relocatable(&link_info)) exe_copy(output_filename);
    if (link_config.object_only_output) lang_object_only_finish();
    if (link_config.stats) {
      fflush(stdout);
      const clock_t used = clock() - start_time;
      fprintf(stderr, "%s: total time in link: %ld.%06ld\n", program_name,
              static_cast<long>(used / CLOCKS_PER_SEC),
              static_cast<long>((used % CLOCKS_PER_SEC) * 1000000 / CLOCKS_PER_SEC));
      fflush(stderr);
    }
    output_filename = nullptr;
    exit_with_cleanup(0);
  }
  if (link_args.verbose)
    msg_stderr("%P: link errors found, deleting executable `%s'\n", output_filename);
  exit_with_cleanup(1);
}
