// Interim definitions of ELF services that other parts of the ELF layer
// provide; removed when those arrive.

#include "objfile/elf/elf_backend.h"
#include "objfile/elf/tmp_elf10_deps.h"
#include "objfile/errors.h"

void _kam_elf_write_group_contents(kam*, asection*, void*) {}
