// The four emulations of the program, in list order.
#pragma once

#include "linker/emulation.h"

extern const emulation_ops elf64ppc_fbsd_emulation;
extern const emulation_ops elf64ppc_emulation;
extern const emulation_ops elf32ppc_fbsd_emulation;
extern const emulation_ops elf32ppc_emulation;
