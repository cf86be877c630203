// Interim declarations of ELF services that other parts of the ELF layer
// define (section-from-header services, groups); replaced by their own
// headers when those arrive.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_sections.h"

void _kam_elf_write_group_contents(kam* abfd, asection* sec, void* failed);
