// PowerPC64 linkage stubs: stub groups, the sizing passes that decide each
// stub's kind, offset and size (with a new layout between passes until
// nothing moves), the code of every stub kind, and the building of the
// stub sections, .branch_lt and .glink once the layout is final.
//
// Every stub kind is written by one emitter over `ppc64_stub_writer`, which
// either stores instruction words or only counts them: sizing counts with
// the same emitter that building stores with, so the two cannot disagree.
#pragma once

#include <cstdint>

#include "objfile/kam.h"
#include "objfile/link_info.h"
#include "objfile/ppc64/ppc64_link.h"

// Stores 32-bit instruction words (and 64-bit data words) in the byte order
// of `obfd`, or, with no `base`, only counts their bytes.
struct ppc64_stub_writer {
  kam* obfd = nullptr;
  kam_byte* base = nullptr;
  uint64_t pos = 0;

  void word(uint32_t insn) {
    if (base != nullptr) obfd->target->data_store32(insn, base + pos);
    pos += 4;
  }
  // A prefixed instruction: prefix word first.
  void prefixed(uint64_t insn) {
    word(static_cast<uint32_t>(insn >> 32));
    word(static_cast<uint32_t>(insn));
  }
  void dword(uint64_t value) {
    if (base != nullptr) obfd->target->data_store64(value, base + pos);
    pos += 8;
  }
};

// Everything the code of one stub depends on, as plain numbers.
struct ppc64_stub_code {
  ppc_stub_type type;
  bool abi_v1;             // the output uses function descriptors (TOC save at 40(r1))
  kam_vma at;              // address of the stub's first word
  kam_vma target;          // branch destination, or the PLT slot's address for plt_call
  int64_t toc_off;         // toc kinds: slot address - r2 (plt_branch, plt_call)
  int64_t r2_delta;        // r2save: the change of r2 on the way to the target
  bool plt_static_chain;   // ELFv1 plt_call: also load r11
  bool plt_thread_safe;    // ELFv1 plt_call: guard against a lazily resolved slot
  kam_vma lazy_entry;      // thread-safe plt_call: the slot's lazy entry in .glink (0: none)
  bool tls_wrapper;        // plt_call to __tls_get_addr with the optimised call
  bool tls_regsave;        // that wrapper saves the volatile registers
};

// No stub's code is longer than this (the longest, a __tls_get_addr
// wrapper that saves the registers around a far call, has 44 words): the
// builder measures a stub first only when it is this close to the end of
// its section.
inline constexpr uint64_t ppc64_stub_code_max = 256;

// Why an emitter refused (only when storing).
enum class ppc64_stub_fault { none, branch_overflow };

// Writes (or counts) the code of one stub.  Addresses of the words follow
// from `code.at` and the writer's position at entry.
ppc64_stub_fault ppc64_emit_stub_code(ppc64_stub_writer& w, const ppc64_stub_code& code);

// The __tls_get_addr_desc wrapper (96 bytes): saves the volatile
// registers, calls __tls_get_addr with the bl at offset 44 (BL_OFF is the
// distance from that bl to it) and restores them.
void ppc64_emit_tls_desc_wrapper(ppc64_stub_writer& w, bool abi_v1, int64_t bl_off);

// The global entry stub at AT that branches through the PLT slot at SLOT.
void ppc64_emit_global_entry_stub(ppc64_stub_writer& w, int64_t off);

// .glink: the word at 0, the lazy-resolution code at 8 (the ELFv1 or
// ELFv2 form, the latter with the r2 save of localentry:0 calls) and one
// lazy entry per PLT slot.
void ppc64_emit_glink(ppc64_stub_writer& w, bool abi_v1, bool localentry0, int64_t plt_offset_word,
                      uint64_t slot_count);

// The offset of PLT slot I's lazy entry in .glink.
uint64_t ppc64_glink_lazy_entry_offset(bool abi_v1, bool localentry0, uint64_t slot);

// Stub names: "%08x.%s+%x" (link section id, global name, addend) or
// "%08x.%x:%x+%x" (link section id, target section id, symbol index,
// addend), with a "+0" end dropped.  Heap string (free()), NULL when out of
// memory.
char* ppc64_elf_format_stub_key(const asection* link_section, const asection* target_section,
                                const ppc_link_hash_entry* h, uint64_t r_info, int64_t addend);

// The per-section information and the single TOC group of this link (the
// layout-done hook calls these in order, then notes each code input
// section, then sizes the stubs).
int ppc64_elf_alloc_section_info(kam_link_info* info);
void ppc64_elf_begin_toc_groups(kam_link_info* info);
void ppc64_elf_end_toc_groups(kam_link_info* info);
bool ppc64_elf_note_input_section(kam_link_info* info, asection* isec);
// Whether calls out of SEC need a TOC-adjusting stub: -1 error, 0 no, 1
// yes, 2 undecided (part of a call cycle still being examined).  Walks the
// call graph with an explicit stack.
int toc_adjusting_stub_needed(kam_link_info* info, asection* sec);

// Groups the code sections, finds every branch that needs a stub, sizes
// the stubs and lays the output out again until nothing changes.
bool ppc64_elf_plan_stubs(kam_link_info* info);

// Writes the stub sections, .branch_lt and .glink after the final layout.
// With STATS, *STATS receives a heap text (free()) of the statistics.
bool ppc64_elf_emit_stubs(kam_link_info* info, char** stats);

// The r2 change from the calling group's TOC to the target's; all ones on
// error.
uint64_t ppc64_elf_stub_r2_delta(kam_link_info* info, const ppc_stub_hash_entry* stub);

// For the relocate hook: the stub of the branch REL in SEC to the target
// (TARGET_SECTION, H or local symbol index), or NULL.
// The TOC save site named by the R_PPC64_TOCSAVE relocation REL of IBFD
// (its symbol's section and offset), entered in the table with INSERT;
// *LOCALS caches the input's local symbols.  NULL when it is not there,
// or, reported, when the symbol is undefined.
ppc_toc_save_key* ppc64_elf_find_toc_save(ppc_link_hash_table* htab, bool insert,
                                          Elf_Internal_Sym** locals, const Elf_Internal_Rela* rel,
                                          kam* ibfd);
ppc_stub_hash_entry* ppc64_elf_find_stub(kam_link_info* info, asection* sec,
                                         asection* target_section, ppc_link_hash_entry* h,
                                         uint64_t r_info, int64_t addend);
// The address a branch to STUB enters at (before the r2-save skip).
kam_vma ppc64_stub_address(const ppc_stub_hash_entry* stub);
