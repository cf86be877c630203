// Thread-local storage relaxation of PowerPC64 links: the decisions made
// before sizing (which general-dynamic, local-dynamic and initial-exec
// accesses become cheaper ones) and the instruction rewrites that carry
// them out while sections are relocated.
#pragma once

#include <cstdint>

#include "objfile/elf/elf_records.h"
#include "objfile/kam.h"
#include "objfile/link_info.h"
#include "objfile/ppc64/ppc64_link.h"

// The thread pointer points this far past the start of the TLS block, and
// dynamic-thread-pointer offsets are biased by the second bias.
constexpr kam_vma PPC64_TP_OFFSET = 0x7000;
constexpr kam_vma PPC64_DTP_OFFSET = 0x8000;

// Decides the relaxations of an executable's TLS accesses.  True (doing
// nothing) for other outputs; false on a read or memory failure.
bool ppc64_elf_tls_optimize(kam_link_info* info);

// True when REL is a branch relocation to a global symbol that is, after
// its links, one of H1..H4.
bool ppc64_elf_branch_hits_symbol(kam* ibfd, const Elf_Internal_Rela* rel,
                                  ppc_link_hash_entry* h1, ppc_link_hash_entry* h2,
                                  ppc_link_hash_entry* h3, ppc_link_hash_entry* h4);

// The TLS kinds byte governing REL (its symbol's, or that of the symbol a
// .toc word it points at holds).  0 on failure; 1 for the symbol's own
// byte; 2 (general-dynamic pair) or 3 (local-dynamic word) for a .toc word,
// whose symbol index and addend then go to *TOC_SYMNDX and *TOC_ADDEND.
int ppc64_elf_tls_kind_of_reloc(uint8_t** kinds, uint64_t* toc_symndx, int64_t* toc_addend,
                                const Elf_Internal_Sym* locals, const Elf_Internal_Rela* rel,
                                kam* ibfd);

// The rewrite of one relocation by the relaxations decided; what the
// caller does next.
enum ppc64_tls_step : int {
  PPC64_TLS_GO_ON = 0,   // apply the (possibly renumbered) relocation
  PPC64_TLS_AGAIN = 1,   // its symbol changed: resolve it again
  PPC64_TLS_FAILED = 2,  // an error was reported
};

struct ppc64_tls_rewrite_args {
  kam_link_info* info;
  ppc_link_hash_table* htab;
  kam* ibfd;
  asection* sec;
  kam_byte* contents;
  Elf_Internal_Rela* relocs;
  uint64_t index;          // of the relocation in RELOCS
  uint8_t tls_mask;        // the kinds byte governing it
  uint64_t toc_symndx;     // with HAS_TOC_SYMBOL, the .toc word's symbol
  int64_t toc_addend;
  bool has_toc_symbol;
  const Elf_Internal_Sym* locals;
};
ppc64_tls_step ppc64_tls_rewrite(const ppc64_tls_rewrite_args& a);

// Is R a thread-pointer-relative (TPREL) or module-relative (DTPREL) value
// relocation?
bool ppc64_is_tprel_value(uint32_t r);
bool ppc64_is_dtprel_value(uint32_t r);
// Is R a TLS relocation (one that must name a thread-local symbol)?
bool ppc64_is_tls_reloc(uint32_t r);
