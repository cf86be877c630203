// Relocations of linker-made code kept in the output (--emit-relocs, -q):
// the records every linkage stub gets for the fields that hold addresses,
// and the buffers of the stub object's sections that carry them into the
// final link's output relocation sections.
//
// Sizing reserves each section's count (`reloc_count` grows by what the
// stub needs); building allocates the array for that count once, rewinds
// the count and appends as the stubs are written; finishing gives the
// section the relocation header the final link reads the count from.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"
#include "objfile/link_info.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_stubs.h"

// One record of a stub: OFFSET from the stub's first word, TYPE, and the
// absolute address the field is computed from (symbol 0).
struct ppc64_stub_reloc {
  uint64_t offset;
  uint32_t type;
  kam_vma addend;
};

// The most records one stub gets.
constexpr unsigned ppc64_stub_reloc_max = 8;

// The records of the stub code C (TOC_POINTER is r2 in the stub's group,
// BIG_ENDIAN the output's byte order) into OUT; returns their number.
// *SYMBOLIC says that they compute the stub's target (and so may name its
// symbol) rather than a slot of the linkage tables.
unsigned ppc64_stub_relocs(const ppc64_stub_code& c, kam_vma toc_pointer, bool big_endian,
                           ppc64_stub_reloc* out, bool* symbolic);

// Building: allocates SEC's records for the count sizing reserved and
// rewinds the count.  False on allocation failure.
bool ppc64_stub_relocs_begin(kam* stub_object, asection* sec);

// The next COUNT free records of SEC, or NULL (after a library assertion)
// when sizing reserved fewer.
Elf_Internal_Rela* ppc64_elf_stub_reloc_buffer(asection* sec, uint64_t count);

// Building done: SEC's relocation header says how many records it holds.
void ppc64_stub_relocs_end(asection* sec);

// Rewrites the last COUNT records ending at LAST (inclusive) to name the
// stub's global target through the stub object's symbol array.  False on
// allocation failure.
bool ppc64_elf_stub_reloc_symbol(ppc_link_hash_table* htab, const ppc_stub_hash_entry* stub,
                                 Elf_Internal_Rela* last, unsigned count);
