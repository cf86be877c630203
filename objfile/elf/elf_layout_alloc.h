// The output-layout record of a file opened for writing, made with the
// object record (defined by the file-layout code).
#pragma once

#include "objfile/elf/elf_records.h"

// A zero-filled layout record from ABFD's object memory with its
// program-header byte count set to all ones; NULL when memory runs out.
elf_output_layout* _kam_elf_new_output_layout(kam* abfd);
