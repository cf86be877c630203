// The emulation list, in list order.

#include "linker/emul/emulations.h"

const emulation_ops* const emulation_list[] = {
    &elf64ppc_fbsd_emulation, &elf64ppc_emulation, &elf32ppc_fbsd_emulation,
    &elf32ppc_emulation,      nullptr,
};
