// The four emulation records.  Each record carries its name
// and default target.  The PowerPC64 records have their own options,
// scripts and version patterns, and the generic ELF hooks for orphans,
// dynamic sizing, segments and the CTF hand-over; the PowerPC32 records
// their options, scripts and the hooks that call the PowerPC32 backend.
#include "linker/emul/emulations.h"

#include "linker/emul/ppc32_emul.h"
#include "linker/emul/ppc64_emul.h"
#include "linker/emul/vkelf.h"
#include "linker/lang_ctf.h"
#include "linker/layout.h"
#include "linker/zkeywords.h"

namespace {

// Builds the common base that ppc64_record and ppc32_record copy and then adjust. The designated
// initializers have to follow the field order of emulation_ops, and a field left out here would be
// zeroed, not reported as an error. Being constexpr and fed only with literals and function
// addresses, the builders let the four records be set up at compile time, so static constructors
// elsewhere can already read them.
constexpr emulation_ops generic_record(const char* name, const char* target, bool is64) {
  return emulation_ops{
      .parse_begin = emul_empty_hook,
      .syslib_directive = emul_default_syslib_directive,
      .hll_directive = emul_default_hll_directive,
      .parse_end = emul_default_parse_end,
      .pre_plugin_symbols_done = nullptr,
      .inputs_opened = emul_default_inputs_opened,
      .relocs_checked = emul_empty_hook,
      .pre_orphan_placement = emul_empty_hook,
      .layout_done = vkelf_layout_done,
      .output_arch = emul_default_output_arch,
      .pick_target = emul_default_pick_target,
      .pre_layout = emul_default_pre_layout,
      .builtin_script = [](int* is_file) -> const char* {
        *is_file = 0;
        return "";
      },
      .emul_name = name,
      .default_target = target,
      .link_finish = emul_default_link_finish,
      .make_output_statements = nullptr,
      .open_shared_library = nullptr,
      .orphan_placement = nullptr,
      .define_symbols = nullptr,
      .preparse_args = nullptr,
      .extend_options = vkelf_z_extend_options,
      .take_option = is64 ? vkelf_z_take_option64 : vkelf_z_take_option32,
      .unknown_input = nullptr,
      .describe_options = nullptr,
      .known_input = nullptr,
      .locate_libraries = nullptr,
      .version_pattern = nullptr,
      .map_extra_text = nullptr,
      .ctf_early = nullptr,
      .ctf_strings = nullptr,
      .ctf_dynsym = nullptr,
      .symbol_print = nullptr,
  };
}

// A PowerPC64 record: the generic one with the emulation's own hooks.
constexpr emulation_ops ppc64_record(const char* name, const char* target,
                                     emul_slot::hook parse_begin,
                                     emul_slot::builtin_script builtin_script,
                                     emul_slot::take_option take_option,
                                     emul_slot::describe_options describe_options,
                                     emul_slot::version_pattern version_pattern,
                                     emul_slot::hook make_output_statements,
                                     emul_slot::hook inputs_opened, emul_slot::hook link_finish,
                                     emul_slot::hook pre_layout, emul_slot::hook layout_done) {
  // Starts from the generic record, so a slot that is not assigned below keeps its generic value:
  // relocs_checked stays the empty hook here, and pick_target stays the default one.
  emulation_ops e = generic_record(name, target, true);
  e.parse_begin = parse_begin;
  e.parse_end = vkelf_post_parse;
  e.open_shared_library = vkelf_shared_lib_open;
  e.known_input = vkelf_input_recognized;
  e.builtin_script = builtin_script;
  // Fixed for both 64-bit records, which therefore accept the same options. What differs is the
  // function that acts on a parsed code, so take_option comes in as an argument.
  e.extend_options = elf64ppc_fbsd_extend_options;
  e.take_option = take_option;
  e.describe_options = describe_options;
  e.version_pattern = version_pattern;
  // This hook and the four after it have the same type as parse_begin. Two of them swapped in a
  // call below would still compile and run at the wrong point of the link, so check such calls
  // against the parameter list.
  e.make_output_statements = make_output_statements;
  e.inputs_opened = inputs_opened;
  e.link_finish = link_finish;
  e.pre_layout = pre_layout;
  e.layout_done = layout_done;
  e.pre_orphan_placement = vkelf_drop_dangling_linked;
  e.output_arch = vkelf_output_arch;
  e.orphan_placement = vkelf_orphan_home;
  // The three CTF slots are null in the generic record; both PowerPC builders fill them as a
  // group.
  e.ctf_early = vkelf_ctf_early_p;
  e.ctf_strings = vkelf_ctf_strtab_attach;
  e.ctf_dynsym = vkelf_ctf_dynsym_attach;
  e.pre_plugin_symbols_done = vkelf_pre_plugin_needed;
  return e;
}

}  // namespace

// A const object at namespace scope would have internal linkage by default. The extern declaration
// in emulations.h, included above, is what makes this record visible to the emulation list.
const emulation_ops elf64ppc_fbsd_emulation =
    ppc64_record("elf64ppc_fbsd", "elf64-powerpc-freebsd", elf64ppc_fbsd_parse_begin,
                 elf64ppc_fbsd_builtin_script, elf64ppc_fbsd_take_option,
                 elf64ppc_fbsd_describe_options, elf64ppc_fbsd_version_pattern,
                 elf64ppc_fbsd_make_output_statements, elf64ppc_fbsd_inputs_opened,
                 elf64ppc_fbsd_link_finish, elf64ppc_fbsd_pre_layout,
                 elf64ppc_fbsd_layout_done);
// Every argument differs from the record above, yet the two still share the slots that
// ppc64_record fills by itself, extend_options among them.
const emulation_ops elf64ppc_emulation =
    ppc64_record("elf64ppc", "elf64-powerpc", elf64ppc_parse_begin, elf64ppc_builtin_script,
                 elf64ppc_take_option, elf64ppc_describe_options, elf64ppc_version_pattern,
                 elf64ppc_make_output_statements, elf64ppc_inputs_opened, elf64ppc_link_finish,
                 elf64ppc_pre_layout, elf64ppc_layout_done);
// A PowerPC32 record: the generic one with the emulation's own hooks.
constexpr emulation_ops ppc32_record(const char* name, const char* target,
                                     emul_slot::hook parse_begin,
                                     emul_slot::builtin_script builtin_script,
                                     emul_slot::take_option take_option,
                                     emul_slot::hook relocs_checked, emul_slot::hook pre_layout,
                                     emul_slot::hook link_finish,
                                     emul_slot::hook make_output_statements,
                                     emul_slot::hook layout_done) {
  // Unlike the 64-bit builder, this one replaces relocs_checked and leaves version_pattern null.
  emulation_ops e = generic_record(name, target, false);
  e.parse_begin = parse_begin;
  e.parse_end = vkelf_post_parse;
  // One function serves both 32-bit records because it only calls vkelf_post_open and touches no
  // per-emulation state. The same holds for the option list and the help text below; hooks that
  // read or write a ppc32_emul_state come in as arguments.
  e.inputs_opened = elf32ppc_fbsd_inputs_opened;
  e.relocs_checked = relocs_checked;
  e.layout_done = layout_done;
  e.pre_layout = pre_layout;
  e.builtin_script = builtin_script;
  // This replaces emul_default_link_finish instead of adding to it, so the hook has to call the
  // default itself, which it does as its last step.
  e.link_finish = link_finish;
  e.make_output_statements = make_output_statements;
  e.open_shared_library = vkelf_shared_lib_open;
  e.extend_options = elf32ppc_fbsd_extend_options;
  e.take_option = take_option;
  e.describe_options = elf32ppc_fbsd_describe_options;
  e.known_input = vkelf_input_recognized;
  e.pre_plugin_symbols_done = vkelf_pre_plugin_needed;
  e.pre_orphan_placement = vkelf_drop_dangling_linked;
  e.output_arch = vkelf_output_arch;
  e.orphan_placement = vkelf_orphan_home;
  e.ctf_early = vkelf_ctf_early_p;
  e.ctf_strings = vkelf_ctf_strtab_attach;
  e.ctf_dynsym = vkelf_ctf_dynsym_attach;
  return e;
}

// The hook arguments are ordered differently from those of ppc64_record: relocs_checked and
// pre_layout come first, then link_finish and make_output_statements.
const emulation_ops elf32ppc_fbsd_emulation =
    ppc32_record("elf32ppc_fbsd", "elf32-powerpc-freebsd", elf32ppc_fbsd_parse_begin,
                 elf32ppc_fbsd_builtin_script, elf32ppc_fbsd_take_option,
                 elf32ppc_fbsd_relocs_checked, elf32ppc_fbsd_pre_layout,
                 elf32ppc_fbsd_link_finish, elf32ppc_fbsd_make_output_statements,
                 elf32ppc_fbsd_layout_done);
// Works on its own state and script parameters, and its pre_layout names no default interpreter.
const emulation_ops elf32ppc_emulation =
    ppc32_record("elf32ppc", "elf32-powerpc", elf32ppc_parse_begin, elf32ppc_builtin_script,
                 elf32ppc_take_option, elf32ppc_relocs_checked, elf32ppc_pre_layout,
                 elf32ppc_link_finish, elf32ppc_make_output_statements, elf32ppc_layout_done);
