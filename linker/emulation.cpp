/*
 * Keeps one emulation record current and routes the front end's calls through its function slots.
 * A name is worked out from the command line or environment, looked up in a null-terminated list,
 * and the matching record is stored in current_emulation, which the dispatch routines then read
 * without a null test; selection must therefore come first. Required slots are called directly,
 * while optional ones are tested and have a fallback. The generic hooks at the end can fill slots
 * and work on the global link settings, and some read the current record again for its default
 * target.
 */
#include "linker/emulation.h"

#include <cstdlib>
#include <cstring>

#include "linker/front_hooks.h"
#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/genlink.h"
#include "objfile/services.h"

const emulation_ops* current_emulation;

const char* const vk_release = "1.00";

namespace {

// Selection and all listings walk this pointer rather than emulation_list, so a list set for tests
// affects them alike.
const emulation_ops* const* active_list = emulation_list;

}  // namespace

void emul_use_list_for_tests(const emulation_ops* const* list) {
  active_list = list != nullptr ? list : emulation_list;
  // The old record may not belong to the new list. Until emul_select_by_name runs again, no
  // dispatch routine may be called.
  current_emulation = nullptr;
}

// --- Choosing and listing ---------------------------------------------------------

void emul_select_by_name(const char* name) {
  // One leading "zez" is dropped, so "zezelf32ppc" selects "elf32ppc".
  if (strncmp(name, "zez", 3) == 0) name += 3;
  for (const emulation_ops* const* e = active_list; *e != nullptr; ++e) {
    if (strcmp((*e)->emul_name, name) == 0) {
      current_emulation = *e;
      return;
    }
  }
  msg_stderr("%P: unrecognised emulation mode: %s\n", name);
  msg_stderr("Supported emulations: ");
  emul_print_names(stderr);
  // Only this closing message carries the fatal %F, so the supported names are printed before the
  // link stops.
  msg_stderr("%F\n");
}

const char* emul_choose_name(int argc, char** argv) {
  // These options also begin with -m but do not name an emulation; without the table, "-mips32"
  // would ask for one called "ips32". They are compared whole, so an unlisted spelling still
  // counts as a name.
  static const char* const passed_over[] = {
      "-mips1",    "-mips2",    "-mips3",    "-mips4",    "-mips5",    "-mips32",
      "-mips32r2", "-mips32r3", "-mips32r5", "-mips32r6", "-mips64",   "-mips64r2",
      "-mips64r3", "-mips64r5", "-mips64r6", "-m486",
  };
  const char* name = getenv("VKEMULATION");
  if (name == nullptr) name = "elf64ppc_fbsd";
  // Each match overwrites the one before, so "-m elf32ppc -melf64ppc" yields "elf64ppc", and any
  // match beats the environment variable. The name is not checked here; emul_select_by_name does
  // that.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strncmp(arg, "-m", 2) != 0) continue;
    if (arg[2] == '\0') {
      if (i + 1 >= argc) msg_stderr("%F%P: missing argument to -m\n");
      // Stepping past the value keeps it from being read as an option itself, even if it starts
      // with -m. The result points into argv or the environment, so it is not to be freed.
      name = argv[++i];
      continue;
    }
    bool skip = false;
    for (const char* other : passed_over) skip = skip || strcmp(arg, other) == 0;
    if (!skip) name = arg + 2;
  }
  return name;
}

// Writes no newline after the last name; the caller ends the line.
void emul_print_names(FILE* stream) {
  const char* separator = "";
  for (const emulation_ops* const* e = active_list; *e != nullptr; ++e) {
    fprintf(stream, "%s%s", separator, (*e)->emul_name);
    separator = " ";
  }
}

// Emulations without a describe_options slot are left out, and the fallback line appears only if
// none has one.
void emul_print_all_options(FILE* stream) {
  bool printed = false;
  for (const emulation_ops* const* e = active_list; *e != nullptr; ++e) {
    if ((*e)->describe_options == nullptr) continue;
    fprintf(stream, "%s: \n", (*e)->emul_name);
    (*e)->describe_options(stream);
    printed = true;
  }
  if (!printed) fprintf(stream, "  no emulation specific options.\n");
}

void version_text_print(int flags) {
  printf("ZUNT vk (ZUNT Pelmix) %s\n", vk_release);
  // Only bit 0 counts: 1 and 3 print the list, 2 does not.
  if (flags & 1) {
    printf("  Supported emulations:\n");
    for (const emulation_ops* const* e = active_list; *e != nullptr; ++e)
      printf("   %s\n", (*e)->emul_name);
  }
}

// --- Dispatch ------------------------------------------------------------------------

void emul_call_parse_begin() { current_emulation->parse_begin(); }
void emul_call_syslib_directive(const char* name) { current_emulation->syslib_directive(name); }
void emul_call_hll_directive(const char* name) { current_emulation->hll_directive(name); }
void emul_call_parse_end() { current_emulation->parse_end(); }
// An empty optional slot with no result to give is simply skipped.
void emul_call_pre_plugin_symbols_done() {
  if (current_emulation->pre_plugin_symbols_done) current_emulation->pre_plugin_symbols_done();
}
void emul_call_inputs_opened() { current_emulation->inputs_opened(); }
void emul_call_relocs_checked() { current_emulation->relocs_checked(); }
void emul_call_pre_orphan_placement() { current_emulation->pre_orphan_placement(); }
void emul_call_layout_done() { current_emulation->layout_done(); }
void emul_call_output_arch() { current_emulation->output_arch(); }
const char* emul_call_pick_target(int argc, char** argv) {
  return current_emulation->pick_target(argc, argv);
}
void emul_call_pre_layout() { current_emulation->pre_layout(); }
const char* emul_call_builtin_script(int* is_file) {
  return current_emulation->builtin_script(is_file);
}
void emul_call_link_finish() { current_emulation->link_finish(); }
void emul_call_make_output_statements() {
  if (current_emulation->make_output_statements) current_emulation->make_output_statements();
}
bool emul_call_open_shared_library(const char* arch, search_dir_type* dir,
                                   lang_input_statement_type* entry) {
  // An empty slot gives the same false as a hook that returned false, so the caller cannot tell
  // the two apart.
  if (current_emulation->open_shared_library == nullptr) return false;
  return current_emulation->open_shared_library(arch, dir, entry);
}
lang_output_section_statement_type* emul_call_orphan_placement(asection* sec, const char* name,
                                                               int constraint) {
  if (current_emulation->orphan_placement == nullptr) return nullptr;
  return current_emulation->orphan_placement(sec, name, constraint);
}
void emul_call_define_symbols() {
  if (current_emulation->define_symbols) current_emulation->define_symbols();
}
int emul_call_preparse_args(int argc, char** argv) {
  if (current_emulation->preparse_args == nullptr) return 0;
  return current_emulation->preparse_args(argc, argv);
}
void emul_call_extend_options(int short_len, char** shortopts, int long_count,
                              struct option** longopts, int really_long_count,
                              struct option** really_longopts) {
  if (current_emulation->extend_options)
    current_emulation->extend_options(short_len, shortopts, long_count, longopts,
                                      really_long_count, really_longopts);
}
bool emul_call_take_option(int code) {
  if (current_emulation->take_option == nullptr) return false;
  return current_emulation->take_option(code);
}
bool emul_call_unknown_input(lang_input_statement_type* entry) {
  if (current_emulation->unknown_input == nullptr) return false;
  return current_emulation->unknown_input(entry);
}
bool emul_call_known_input(lang_input_statement_type* entry) {
  if (current_emulation->known_input == nullptr) return false;
  return current_emulation->known_input(entry);
}
bool emul_call_locate_libraries(const char* name, lang_input_statement_type* entry) {
  if (current_emulation->locate_libraries == nullptr) return false;
  return current_emulation->locate_libraries(name, entry);
}
symbol_version_pattern* emul_call_version_pattern(symbol_version_pattern* pattern) {
  // Hands the pattern back unchanged, so the caller can use the result whether or not a hook
  // exists.
  if (current_emulation->version_pattern == nullptr) return pattern;
  return current_emulation->version_pattern(pattern);
}
void emul_call_map_extra_text(kam* output, kam_link_info* info, FILE* map) {
  if (current_emulation->map_extra_text) current_emulation->map_extra_text(output, info, map);
}
int emul_call_ctf_early() {
  // The fallback here is 1, unlike the 0 or false of the other slots that return a number or truth
  // value.
  if (current_emulation->ctf_early == nullptr) return 1;
  return current_emulation->ctf_early();
}
void emul_call_ctf_strings(ctf_dict* dict, elf_string_pool* strtab) {
  if (current_emulation->ctf_strings) current_emulation->ctf_strings(dict, strtab);
}
int emul_call_ctf_dynsym(ctf_dict* dict, int symbol_index, Elf_Internal_Sym* sym) {
  if (current_emulation->ctf_dynsym == nullptr) return 0;
  return current_emulation->ctf_dynsym(dict, symbol_index, sym);
}
// The emulation's own printer comes first, then the front end's map_symbol_line hook; with
// neither, nothing is printed and the answer is true.
bool emul_call_symbol_print(kam_link_hash_entry* h, asection* sec) {
  if (current_emulation->symbol_print != nullptr) return current_emulation->symbol_print(h, sec);
  if (front_hooks.map_symbol_line != nullptr) return front_hooks.map_symbol_line(h, sec);
  return true;
}

// --- Generic hooks ----------------------------------------------------------------------

const char* emul_default_pick_target(int, char**) {
  // The environment wins over the emulation's default, and a variable that is set but empty still
  // counts as set.
  const char* from_env = getenv("ZUNTTARGET");
  return from_env != nullptr ? from_env : current_emulation->default_target;
}

void emul_default_syslib_directive(const char*) { msg_stdout("%pS SYSLIB ignored\n", nullptr); }

void emul_default_hll_directive(const char*) { msg_stdout("%pS HLL ignored\n", nullptr); }

// Fills required slots that have nothing to do, since those are called without a null test.
void emul_empty_hook() {}

namespace {

// The whole text is a number (C base rules: "0x" is hex, "0" octal).
bool reads_as_number(const char* text) {
  // strtoull leaves end at the first character it cannot use: "0x10" is consumed whole and
  // accepted, "10k" stops at the k, and an empty text leaves end at its start, so both of these
  // are refused.
  char* end = nullptr;
  (void)strtoull(text, &end, 0);
  return end != text && *end == '\0';
}

}  // namespace

// Enters the entry symbol as undefined for an executable, or for any output when the command line
// named it. A command-line entry that reads as a number, such as 0x1000, is an address and must
// not become a symbol; the same text from a script is still entered as a name.
void emul_default_parse_end() {
  if (entry_symbol_name != nullptr &&
      (kam_link_executable(&link_info) || entry_from_cmdline) &&
      !(entry_from_cmdline && reads_as_number(entry_symbol_name)))
    lang_undef_enter(entry_symbol_name);
  // Zero means no page size was chosen so far; a value set earlier is kept.
  if (link_info.max_page_size == 0)
    link_info.max_page_size = kam_target_max_page_size(current_emulation->default_target);
  if (link_info.common_page_size == 0)
    link_info.common_page_size = kam_target_common_page_size(current_emulation->default_target);
}

// Settles the byte order from the first source that knows it: the output's target, the endian
// option, then the first input that has been opened. With none of them the answer is big.
void emul_default_inputs_opened() {
  const uint32_t order =
      link_info.output != nullptr ? link_info.output->target->data_endian : KAM_ENDIAN_UNKNOWN;
  bool big = true;
  if (order == KAM_ENDIAN_LITTLE) {
    big = false;
  } else if (order == KAM_ENDIAN_UNKNOWN) {
    if (link_args.endian == endian_little) {
      big = false;
    } else if (link_args.endian != endian_big) {
      for (lang_input_statement_type* f = input_file_chain.head; f != nullptr;
           f = f->next_real_file) {
        if (f->the_kam != nullptr) {
          // Only a little-endian target turns this off, so an input of unknown order counts as
          // big. The search stops at this file even then.
          big = f->the_kam->target->data_endian != KAM_ENDIAN_LITTLE;
          break;
        }
      }
    }
  }
  link_info.big_endian = big;
}

void emul_default_link_finish() {
  for (lang_output_section_statement_type* os = lang_os_list.head; os != nullptr; os = os->next) {
    // The data must be a malloc'd block or null; ELF links keep their link-order records here.
    // Clearing the pointer prevents a second free or a read of the freed record if the statement
    // is visited again.
    free(os->data);
    os->data = nullptr;
  }
  // Skipped for relocatable output and when no output was opened.
  if (!kam_link_relocatable(&link_info) && link_info.output != nullptr)
    _kam_move_symbols_off_excluded_sections(link_info.output, &link_info);
}

// The output must already be open, because its target is used here without a test.
void emul_default_output_arch() {
  kam* out = link_info.output;
  out->target->choose_arch_mach(out, lang_output_arch, lang_output_mach);
}
