// Unwind information for the code the linker makes: one .eh_frame section
// in the stub object with a CIE, one FDE per stub group whose stubs move
// the return address (the bcl sequences of Power9 pc-relative stubs and the
// __tls_get_addr wrappers), and one FDE for the .glink resolver.  The FDEs'
// call-frame instructions are counted while stubs are sized and written
// while they are built, by the same routines, so the two cannot disagree.
#pragma once

#include <cstdint>

#include "objfile/kam.h"
#include "objfile/link_info.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_stubs.h"

// Stores call-frame instruction bytes at `base` (in the byte order of
// `obfd`), or, with no `base`, only counts them.  Bytes past `limit` are
// not stored and set `overflow`.
struct ppc64_cfi_writer {
  kam* obfd = nullptr;
  kam_byte* base = nullptr;
  uint64_t pos = 0;
  uint64_t limit = UINT64_MAX;
  bool overflow = false;

  void byte(uint32_t b);
  void u16(uint32_t v);
  void u32(uint32_t v);
};

// A DW_CFA advance of DISTANCE bytes (code alignment 4): the one-byte form
// up to 255 bytes, then advance_loc1, advance_loc2 and advance_loc4.
void ppc64_elf_eh_advance_op(ppc64_cfi_writer& w, uint64_t distance);

// Whether a stub of type T can move the return address at all: only a
// Power9 pc-relative stub (its bcl) and a PLT call (the __tls_get_addr
// wrapper) can.  The sizing pass asks before it makes a stub's code.
inline bool ppc64_stub_type_may_unwind(const ppc_stub_type& t) {
  const unsigned main = t.main_kind;
  return (main == ppc_stub_long_branch || main == ppc_stub_plt_branch ||
          main == ppc_stub_plt_call) &&
         (t.sub_kind == ppc_stub_p9notoc || main == ppc_stub_plt_call);
}
// Whether the stub with code C has call-frame instructions of its own (the
// bcl of a Power9 pc-relative stub, the __tls_get_addr wrapper): most stubs
// have none, and their callers need not ask for them.
inline bool ppc64_stub_has_unwind_ops(const ppc64_stub_code& c) {
  return ppc64_stub_type_may_unwind(c.type) &&
         (c.type.sub_kind == ppc_stub_p9notoc || c.tls_wrapper);
}

// The instructions of the stub with code C at OFFSET of its group's stub
// section, SIZE bytes long; *LR_RESTORE_OFFSET is the group's offset where
// the return address was last known to be back in the link register, and
// moves past this stub's changes.
void ppc64_stub_unwind_ops(ppc64_cfi_writer& w, const ppc64_stub_code& c, uint64_t offset,
                           uint64_t size, uint32_t* lr_restore_offset);

// The instructions of the __tls_get_addr_desc wrapper (at offset 0 of its
// stub section).
void ppc64_tls_desc_unwind_ops(ppc64_cfi_writer& w, bool abi_v1);

// The size of the linker-made .eh_frame for the groups' `eh_size` and
// .glink, rounded up to ALIGN (a power of two); 0 when nothing needs one.
uint64_t ppc64_stub_unwind_size(const ppc_link_hash_table* htab, uint64_t align);

// Writes the CIE and the FDE frames (instructions of groups left to the
// stub builder, start addresses to `ppc64_stub_unwind_set_starts`) into
// the zero-filled contents of `glink_eh_frame`; sets every group's
// `eh_offset` (0 for a group without FDE).  False on allocation failure.
bool ppc64_stub_unwind_write_frames(kam_link_info* info, ppc_link_hash_table* htab);

// Stores the FDEs' initial locations once the layout is final; false
// (after an error message) when one does not fit the 4-byte pc-relative
// field.
bool ppc64_stub_unwind_set_starts(kam_link_info* info, ppc_link_hash_table* htab);

// Appends the instructions of the stub with code C (OFFSET, SIZE) to its
// group's FDE, or only counts them when the section has no contents yet.
// False when they do not fit the frame sized for them.
bool ppc64_stub_unwind_append(kam_link_info* info, ppc_link_hash_table* htab,
                              ppc64_stub_group* g, const ppc64_stub_code& c, uint64_t offset,
                              uint64_t size);

// Writes the instructions of the __tls_get_addr_desc wrapper at the start
// of its group's FDE (when the frames exist); false when they do not fit.
bool ppc64_stub_unwind_tls_desc(kam_link_info* info, ppc_link_hash_table* htab,
                                ppc64_stub_group* g);
