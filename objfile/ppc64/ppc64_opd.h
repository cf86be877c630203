// Reading function descriptors (.opd entries, ELF ABI version 1).
#pragma once

#include "objfile/kam.h"

// The code address of the descriptor at OFFSET of the .opd section OPD, or
// all ones when it cannot be read.  With CODE_SEC_GIVEN, *CODE_SEC names
// the section the code must lie in; otherwise, when CODE_SEC is not NULL,
// it receives the code's section.  CODE_OFF, when not NULL, receives the
// offset of the code in that section.
kam_vma ppc64_elf_read_opd_entry(asection* opd, kam_vma offset, asection** code_sec,
                                 kam_vma* code_off, bool code_sec_given);
