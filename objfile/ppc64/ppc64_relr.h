// Packed relative relocations (.relr.dyn, -z pack-relative-relocs) of
// PowerPC64 links: the words the run-time loader only has to move by the
// load address are listed as sites while stubs are sized, sorted by
// address, and written as address words followed by bitmap words.
//
// The relocation step leaves out of .rela.dyn exactly the RELATIVE records
// of the words listed here (an 8-byte word at an 8-aligned offset of a
// section aligned to 8 or more, the GOT words of symbols resolved within
// the output, ELFv2 PLT words of such functions and .branch_lt slots).
#pragma once

#include <cstdint>

#include "objfile/kam.h"
#include "objfile/link_info.h"
#include "objfile/ppc64/ppc64_link.h"

// Appends the word at output offset OFFSET of input section SEC (output
// address: the section's output address + OFFSET); false when memory ran
// out.
bool ppc64_relr_add_site(ppc_link_hash_table* htab, asection* sec, uint64_t offset);

// Link-table walk (data: the link settings) adding the GOT words and, for
// ELFv2, the `local_plt` words of defined globals whose values the loader
// only relocates.  Sets `stub_error` and stops when memory runs out.
bool ppc64_elf_scan_global_plt_stub(kam_link_hash_entry* h, void* data);

// The output addresses of all `relr_sites`, sorted ascending, in a heap
// array of `relr_count` entries (free()); NULL when there are none or
// memory ran out (`stub_error` set then).
kam_vma* ppc64_elf_sorted_target_addresses(ppc_link_hash_table* htab);

// Encodes N sorted addresses into .relr.dyn words: each run starts with
// its address; then, while addresses follow within 63 words of the word
// after the last one covered, a bitmap word (bit k + 1 for the address
// 8k bytes past the base, bit 0 set) covers the next 504 bytes.  With OUT
// NULL only counts.  Answers the number of words; *BAD is set for an
// address that is not a multiple of 8 or repeats the one before it (such
// addresses are left out of the words, which then no longer cover them).
uint64_t ppc64_relr_encode(const kam_vma* addresses, uint64_t n, uint64_t* out, bool* bad);

// Step of the sizing pass once the stubs are sized: adds the .branch_lt
// slots and the GOT and PLT words of local and global symbols, then gives
// .relr.dyn the size of the encoding.  False (with `stub_error`) when
// memory ran out.
bool ppc64_elf_size_relr(kam_link_info* info, ppc_link_hash_table* htab);

// Writes .relr.dyn when it has a size: the encoding of the sorted sites,
// the rest filled with words of value 1.  False, with `stub_error` set,
// when the sites do not fit the size given or an address cannot be packed.
bool ppc64_elf_write_relr(kam_link_info* info, ppc_link_hash_table* htab);
