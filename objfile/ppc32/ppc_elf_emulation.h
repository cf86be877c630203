// What the linker's PowerPC32 emulations use of the port: the link table and
// the parameter record they hand to it, and the link steps they call.
#pragma once

#include "objfile/ppc32/ppc_elf_link.h"
#include "objfile/ppc32/ppc_elf_linkage.h"
