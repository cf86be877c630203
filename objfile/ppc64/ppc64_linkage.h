// The sections every PowerPC64 link may need, made in the "linker stubs"
// object, and the out-of-line register save and restore functions that
// size-optimised code calls (_savegpr0_14 and the like).
#pragma once

#include <cstdint>

#include "objfile/kam.h"
#include "objfile/ppc64/ppc64_link.h"

// Records PARAMS and its stub object in the link table and makes the
// linkage sections (.sfpr, the two .glink, .eh_frame, .iplt, .rela.iplt,
// the two .branch_lt and, for position-independent output, their
// relocation sections).  A relocatable output stops after .sfpr.  False
// when a section cannot be made.
bool ppc64_elf_setup_stub_object(kam_link_info* info, ppc64_link_options* params);

// Writes the code of one register into P in the output's byte order;
// returns the position after it.
using ppc64_savres_writer = kam_byte* (*)(kam* obfd, kam_byte* p, int reg);

// One row of the save/restore table: functions "<prefix><NN>" for
// registers FIRST..LAST sharing one piece of code.
struct ppc64_savres_row {
  const char* prefix;
  int first;
  int last;
  ppc64_savres_writer per_register;
  ppc64_savres_writer tail;  // written at the last register
};
constexpr int ppc64_savres_row_count = 12;
extern const ppc64_savres_row ppc64_savres_rows[ppc64_savres_row_count];
// Most bytes .sfpr can hold: every function of every row.
constexpr uint32_t ppc64_sfpr_max_size = 872;

// The code of ROW entered at register FROM (per-register code for FROM up
// to LAST - 1, then the tail) appended at P; the position after it.
kam_byte* ppc64_savres_write_from(kam* obfd, kam_byte* p, int row, int from);

// With no STUB_SECTION: defines the functions of ROW that are referenced
// but not defined in a regular object in .sfpr and writes their code (and
// the code of every later register of the row) at the end of .sfpr.  With
// a stub section holding a copy of .sfpr at its end: names each function
// of the row defined in .sfpr "<section id>.<name>" within that copy.
// False when memory or a symbol cannot be had.
bool ppc64_elf_define_save_restore_symbol(kam_link_info* info, int row, asection* stub_section);
