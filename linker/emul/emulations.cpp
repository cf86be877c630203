// The emulation list and the four records.  Each record carries its name
// and default target; its hooks are the generic ones until the PowerPC
// emulation hooks (options, built-in scripts, stub handling) fill them.
#include "linker/emul/emulations.h"

#include "linker/phases.h"
#include "linker/zkeywords.h"

namespace {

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
      .layout_done = emul_empty_hook,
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

}  // namespace

const emulation_ops elf64ppc_fbsd_emulation = generic_record("elf64ppc_fbsd", "elf64-powerpc-freebsd", true);
const emulation_ops elf64ppc_emulation = generic_record("elf64ppc", "elf64-powerpc", true);
const emulation_ops elf32ppc_fbsd_emulation = generic_record("elf32ppc_fbsd", "elf32-powerpc-freebsd", false);
const emulation_ops elf32ppc_emulation = generic_record("elf32ppc", "elf32-powerpc", false);

const emulation_ops* const emulation_list[] = {
    &elf64ppc_fbsd_emulation, &elf64ppc_emulation, &elf32ppc_fbsd_emulation,
    &elf32ppc_emulation,      nullptr,
};
