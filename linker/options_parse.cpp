/*
 * Turns the command line into linker settings and prints the help text. options_parse builds the
 * option arrays from options_table, rewrites a few ambiguous words in argv, then takes one option
 * at a time, offering it to the emulation before options_apply. Choices that depend on the whole
 * command line wait in options_state, link_config and link_args until after_last_option settles
 * them, once the loop has ended. Messages with %F end the link, so the code after them relies on
 * the condition they tested being false.
 */
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linker/emulation.h"
#include "linker/messages.h"
#include "linker/option_calls.h"
#include "linker/options.h"
#include "linker/options_internal.h"
#include "linker/settings.h"
#include "linker/zkeywords.h"
#include "objfile/errors.h"
#include "objfile/targets.h"
#include "support/alloc.h"
#include "support/getopt.h"

bool force_output;
uint64_t small_data_size = 8;
bool linker_version_enabled;
int reloc_overflow_limit = 10;
unsigned defsym_count;
options_parser_state options_state;

namespace {

constexpr const char* bug_report_address = "<https://vk.invalid/bugs>";

// The short-option string and the two long-option arrays, built from the
// table and grown by the emulation.
struct option_arrays {
  char* shortopts;
  struct option* longopts;
  struct option* really_longopts;
};

option_arrays build_arrays() {
  option_arrays a;
  // Room for the worst case: each entry gives at most a letter and two colons, and the other 2
  // bytes are the leading '-' and the closing NUL.
  a.shortopts = static_cast<char*>(must_malloc(2 + 3 * OPTION_TABLE_SIZE));
  // Each long array could receive every name in the table, so both have full size. The extra entry
  // stays zeroed and ends the list for the option service.
  a.longopts =
      static_cast<struct option*>(must_calloc(OPTION_TABLE_SIZE + 1, sizeof(struct option)));
  a.really_longopts =
      static_cast<struct option*>(must_calloc(OPTION_TABLE_SIZE + 1, sizeof(struct option)));
  // By getopt convention a leading '-' returns plain words in place, as code 1, so input files
  // keep their position among the options that affect them.
  char* s = a.shortopts;
  *s++ = '-';
  int nlong = 0;
  int nreally = 0;
  for (const option_table_entry& e : options_table) {
    if (e.short_char != 0) {
      *s++ = e.short_char;
      // One colon marks a required argument, two an optional one, which is why an optional entry
      // passes both tests.
      if (e.opt.has_arg == required_argument || e.opt.has_arg == optional_argument) *s++ = ':';
      if (e.opt.has_arg == optional_argument) *s++ = ':';
    }
    if (e.opt.name == nullptr) continue;
    // These names are kept apart so that the first lookup in options_parse cannot match them; they
    // are tried only when that lookup fails.
    if (e.dash_style == DASH_EXACTLY_TWO)
      a.really_longopts[nreally++] = e.opt;
    else
      a.longopts[nlong++] = e.opt;
  }
  *s = '\0';
  // The emulation gets the addresses of the pointers as well as the current lengths. It may
  // therefore replace an array, and the pointers read back here are the ones options_parse uses
  // and frees.
  emul_call_extend_options(static_cast<int>(strlen(a.shortopts)), &a.shortopts, nlong,
                           &a.longopts, nreally, &a.really_longopts);
  return a;
}

// "-G" without a following number means --shared; "-lNAME" is spelled
// "--library=NAME" so that it can never be read as a long option such as
// -rpath.
void prepare_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // "-G 8" stays as it is, while "-G" as the last word or before "foo.o" becomes --shared. The
    // bound on i + 1 is tested first, so the next word is read only if there is one.
    if (strcmp(argv[i], "-G") == 0 &&
        (i + 1 >= argc || !isdigit(static_cast<unsigned char>(argv[i + 1][0])))) {
      argv[i] = const_cast<char*>("--shared");
    } else if (argv[i][0] == '-' && argv[i][1] == 'l' && argv[i][2] != '\0') {
      // A bare "-l" is left alone, since its name is the next word. The new word replaces the old
      // one in argv, so later messages show "--library=m" for "-lm".
      argv[i] = lang_pool_concat("--library=", argv[i] + 2);
    }
  }
}

// --- After the last option ----------------------------------------------------------------

void settle_map_name() {
  const char* name = link_config.map_filename;
  if (name == nullptr) return;
  if (name[0] == '\0') {
    msg_stderr("%P: no file/directory name provided for map output; ignored\n");
    link_config.map_filename = nullptr;
    return;
  }
  if (strcmp(name, "-") == 0) return;
  const char* percent = strchr(name, '%');
  // The first '%' stands for the output name. With output "prog", "maps/%.txt" gives
  // "maps/prog.txt", and a '%' at the end gets ".map" after it, so "%" gives "prog.map".
  if (percent != nullptr) {
    const char* after = percent[1] != '\0' ? percent + 1 : ".map";
    char* before = lang_pool_strndup(name, static_cast<uint64_t>(percent - name));
    link_config.map_filename = lang_pool_concat(lang_pool_concat(before, output_filename), after);
    return;
  }
  struct stat st;
  if (stat(name, &st) != 0) {
    // A map file that does not exist yet is the normal case and keeps its name silently. Other
    // stat failures are reported, but the name is kept then too.
    if (errno != ENOENT) {
      kam_set_error(KAM_E_SYSCALL);
      msg_stderr("%P: cannot stat linker map file: %E\n");
    }
    return;
  }
  if (S_ISREG(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) {
    // For a directory the map takes the last component of the output name: "out" with output
    // "bin/prog" gives "out/prog.map". A slash is added only if the name lacks one.
    const char* base = strrchr(output_filename, '/');
    base = base != nullptr ? base + 1 : output_filename;
    const size_t len = strlen(name);
    const char* dir = len > 0 && name[len - 1] == '/' ? name : lang_pool_concat(name, "/");
    link_config.map_filename = lang_pool_concat(lang_pool_concat(dir, base), ".map");
    return;
  }
  msg_stderr("%P: linker map file is not a regular file\n");
  link_config.map_filename = nullptr;
}

// Decides between export lists, dynamic lists and the symbolic modes. The first part clears
// st.symbolic whenever a list takes effect, and the second part reads it, so a list wins over a
// symbolic mode and the two parts must stay in this order.
void settle_dynamic_lists() {
  options_parser_state& st = options_state;
  kam_link_info& li = link_info;
  if (st.export_patterns != nullptr || st.export_list_read) {
    // Export patterns are dropped for a relocatable output, and for a shared one when neither a
    // symbolic mode nor a dynamic list was asked for.
    if (kam_link_relocatable(&li) ||
        (kam_link_dll(&li) && st.symbolic == symbolic_unset &&
         st.dynamic_list == dynamic_list_unset)) {
      st.export_patterns = nullptr;
    } else {
      options_call_export_dynamic_merge(st.export_patterns);
      li.dynamic = 1;
      if (st.dynamic_list == dynamic_list_data_mode) li.dynamic_data = 1;
      st.symbolic = symbolic_unset;
    }
  } else if (st.dynamic_list == dynamic_list_data_mode) {
    li.dynamic_data = 1;
    li.dynamic = 1;
    st.symbolic = symbolic_unset;
  } else if (st.dynamic_list == dynamic_list_given) {
    li.dynamic = 1;
    st.symbolic = symbolic_unset;
  }
  if (!kam_link_dll(&li)) return;
  if (st.symbolic == symbolic_functions) {
    li.dynamic = 1;
    li.dynamic_data = 1;
  } else if (st.symbolic == symbolic_all) {
    // Full symbolic binding makes a dynamic list pointless, so the list is cleared.
    li.symbolic = 1;
    options_call_dynamic_list_clear();
  }
}

void after_last_option() {
  settle_map_name();

  if (link_args.soname != nullptr && link_args.soname[0] == '\0') {
    msg_stderr("%P: SONAME must not be empty string; ignored\n");
    link_args.soname = nullptr;
  }

  // Closes each group still open, with one message per level, so that the statements built from
  // the command line are properly nested.
  for (; options_state.group_depth > 0; --options_state.group_depth) {
    msg_stderr("%P: missing --end-group; added as last command line option\n");
    options_call_group_close();
  }

  if (options_state.default_dirs != nullptr) {
    const char* p = options_state.default_dirs;
    // Splits the list at colons and skips empty pieces: "/a::/b" adds "/a" and "/b". The colon is
    // stepped over only if present, so p never passes the closing NUL.
    while (*p != '\0') {
      const char* colon = strchr(p, ':');
      const size_t len = colon != nullptr ? static_cast<size_t>(colon - p) : strlen(p);
      if (len > 0) options_call_search_dir(lang_pool_strndup(p, len));
      p += len;
      if (*p == ':') ++p;
    }
  }

  linker_settings_settle_unresolved();
  settle_dynamic_lists();

  if (link_config.no_section_header && kam_link_relocatable(&link_info))
    msg_stderr("%F%P: -r and -z nosectionheader may not be used together\n");
  if (!kam_link_dll(&link_info)) {
    if (link_args.filter_shlib != nullptr) msg_stderr("%F%P: -F may not be used without -shared\n");
    if (link_args.auxiliary_filters != nullptr)
      msg_stderr("%F%P: -f may not be used without -shared\n");
  }
  linker_settings_settle_strip();
}

// For a '?' from the option service: the message for the word that was
// not understood, then the pointer to --help.
void report_unknown(const char* word) {
  const size_t len = strlen(word);
  for (int i = OPTION_TABLE_SIZE - 1; i >= 0; --i) {
    const option_table_entry& e = options_table[i];
    if (e.opt.has_arg != required_argument || e.opt.name == nullptr) continue;
    // Only the one- and two-dash styles can name the word; the others
    // never match a word that begins with their own dashes.
    if (e.dash_style != DASH_ONE && e.dash_style != DASH_TWO) continue;
    // dash_style doubles as the number of dashes to skip before comparing names. This length test
    // keeps word + dash_style inside the string.
    if (len < e.dash_style) continue;
    if (strcmp(word + e.dash_style, e.opt.name) == 0) {
      msg_stderr("%P: %s: missing argument\n", word);
      return;
    }
  }
  msg_stderr("%P: unrecognized option '%s'\n", word);
}

}  // namespace

void options_parse(int argc, char** argv) {
  option_arrays arrays = build_arrays();
  prepare_arguments(argc, argv);

  // The option service starts at the first word; the parser runs once per
  // process.
  opterr = 0;
  optind = 1;
  // No word has index -1, so the first word is offered to the emulation too.
  int last_optind = -1;
  for (;;) {
    // Offer the emulation the words once per word (a group such as -nx
    // comes round twice without moving on).
    if (optind != last_optind && emul_call_preparse_args(argc, argv) != 0) continue;
    // Saved before the option service moves on: the retry, the messages and options_apply all need
    // the word where this option began.
    last_optind = optind;
    int longind = -1;
    int code = getopt_engine(argc, argv, arrays.shortopts, arrays.longopts, &longind, 1);
    // Second attempt, with no short letters and only the names that need exactly two dashes.
    // optind goes back first, or the retry would look at the wrong word.
    if (code == '?') {
      optind = last_optind;
      longind = -1;
      code = getopt_engine(argc, argv, "-", arrays.really_longopts, &longind, 0);
    }
    if (code == -1) break;

    if (code == '?') {
      report_unknown(argv[last_optind]);
      msg_stderr("%F%P: use the --help option for usage information\n");
    }

    // Detects a short letter that is not the first after its dash. For "-nx", 'n' equals
    // argv[last_optind][1] and passes, then 'x' differs and draws the warning. If such a letter
    // took an argument, the word was more likely a misspelt long option, so the link ends.
    if (code > 32 && longind == -1 && argv[last_optind][1] != code) {
      if (optarg != nullptr)
        msg_stderr("%F%P: Error: unable to disambiguate: %s (did you mean -%s ?)\n",
                   argv[last_optind], argv[last_optind]);
      msg_stderr("%P: Warning: grouped short command line options are deprecated: %s\n",
                 argv[last_optind]);
    }
    if (emul_call_take_option(code)) continue;
    options_apply(code, argc, argv, last_optind);
  }

  free(arrays.shortopts);
  free(arrays.longopts);
  free(arrays.really_longopts);
  after_last_option();
}

// --- Help -------------------------------------------------------------------------------------

void options_print_help() {
  printf("Usage: %s [options] file...\n", program_name);
  printf("Options:\n");
  for (int i = 0; i < OPTION_TABLE_SIZE; ++i) {
    // An entry without help text is a synonym of the nearest earlier entry that has one, and is
    // printed on that entry's row. Each row walks its synonyms twice, to put the short forms
    // before the long ones.
    if (options_table[i].help_text == nullptr) continue;
    int len = printf("  ");
    bool comma = false;
    int j = i;
    do {
      const option_table_entry& e = options_table[j];
      if (e.short_char != 0 && e.dash_style != DASH_NO_HELP) {
        len += printf("%s-%c", comma ? ", " : "", e.short_char);
        if (e.arg_label != nullptr)
          len += printf("%s%s", e.opt.has_arg == optional_argument ? "" : " ", e.arg_label);
        comma = true;
      }
      ++j;
    } while (j < OPTION_TABLE_SIZE && options_table[j].help_text == nullptr);
    j = i;
    do {
      const option_table_entry& e = options_table[j];
      if (e.opt.name != nullptr && e.dash_style != DASH_NO_HELP) {
        len += printf("%s%s%s", comma ? ", " : "", e.dash_style == DASH_ONE ? "-" : "--",
                      e.opt.name);
        if (e.arg_label != nullptr) len += printf(" %s", e.arg_label);
        comma = true;
      }
      ++j;
    } while (j < OPTION_TABLE_SIZE && options_table[j].help_text == nullptr);
    // Help text starts at column 30. A row of 12 characters is padded with 18 spaces; one of 30 or
    // more moves the text to a new line with full padding.
    if (len >= 30) {
      putchar('\n');
      len = 0;
    }
    printf("%*s%s\n", 30 - len, "", options_table[i].help_text);
  }
  printf("%-30s%s\n", "  @FILE", "Read options from FILE");

  printf("%s: supported targets:", program_name);
  const char** names = kam_list_target_names();
  if (names != nullptr) {
    for (const char** n = names; *n != nullptr; ++n) printf(" %s", *n);
    // Only the array is freed here, not the names it points to.
    free(names);
  }
  printf("\n");
  printf("%s: supported emulations: ", program_name);
  emul_print_names(stdout);
  printf("\n");
  printf("%s: emulation specific options:\n", program_name);
  vkelf_list_options(stdout);
  emul_print_all_options(stdout);
  printf("\n");
  printf("Report bugs to %s\n", bug_report_address);
}

// --- Addresses ---------------------------------------------------------------------------------

void options_segment_address(const char* name, const char* address_text) {
  char* end = nullptr;
  // Base 16 takes the digits with or without "0x": "400000" and "0x400000" are the same address.
  // Anything left after the digits is an error.
  const uint64_t value = strtoull(address_text, &end, 16);
  if (*end != '\0') msg_stderr("%F%P: invalid hex number `%s'\n", address_text);
  // The name goes in twice, whole and without its first character, as ".text" and "text", so it
  // must not be empty.
  options_call_section_address(name, value, name + 1);
}

// Repeats the initial values given at the top of the file; a changed default has to be changed
// here as well. The option service is reset because parsing moves its position.
void options_reset_for_tests() {
  force_output = false;
  small_data_size = 8;
  linker_version_enabled = false;
  reloc_overflow_limit = 10;
  defsym_count = 0;
  options_state = options_parser_state{};
  options_calls_reset_for_tests();
  getopt_reset_for_tests();
}
