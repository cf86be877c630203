// PowerPC64 Linux-style core notes: the process status and process
// information notes, read and written.
#pragma once

#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"

bool ppc64_elf_parse_prstatus(kam* abfd, elf_note_record* note);
bool ppc64_elf_parse_psinfo(kam* abfd, elf_note_record* note);
char* ppc64_elf_write_core_record(kam* abfd, char* buf, int* size, int type, ...);
