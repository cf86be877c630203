// APUinfo notes, VLE segment splitting and the small layout hooks of the
// PowerPC32 backend records.
#pragma once

#include "objfile/kam.h"

// Before writing: merges the inputs' ".PPC.EMB.apuinfo" notes and sizes
// the output's.
bool ppc_elf_gather_apuinfo(kam* output, kam_link_info* info);
// Writes the merged note (and forgets the merge state).
void ppc_elf_write_merged_apuinfo(kam* output);
// After writing: the merged note, then the generic ELF final step.
bool ppc_elf_finish_object_write(kam* output);
// True for the apuinfo section while a merged note stands in for it.
bool ppc_elf_skip_apuinfo_write(kam* output, asection* sec, kam_link_info* info,
                                kam_byte* contents);
// One program header each for an allocated .sbss2 and .PPC.EMB.sbss0.
int ppc_elf_count_extra_segments(kam* output, kam_link_info* info);
// SHF_PPC_VLE for "SHF_PPC_VLE" (INPUT_SECTION_FLAGS), else 0.
flagword ppc_elf_section_flag_by_name(const char* name);
// Splits loadable segments where classic and VLE code meet.
bool ppc_elf_split_vle_segments(kam* output, kam_link_info* info);
