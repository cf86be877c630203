// PowerPC64 linkage stubs: groups, sizing passes, stub code and building.

#include "objfile/ppc64/ppc64_stubs.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "objfile/elf/elf_consts.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elf/elf_sections.h"
#include "objfile/elf/elf_syms.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/hash.h"
#include "objfile/linkhash.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_kinds.h"
#include "objfile/ppc64/ppc64_linkage.h"
#include "objfile/ppc64/ppc64_opd.h"
#include "objfile/ppc64/ppc64_prefetch.h"
#include "objfile/ppc64/ppc64_relocate.h"
#include "objfile/ppc64/ppc64_relocs.h"
#include "objfile/ppc64/ppc64_relr.h"
#include "objfile/ppc64/ppc64_scan.h"
#include "objfile/ppc64/ppc64_stub_relocs.h"
#include "objfile/ppc64/ppc64_stub_unwind.h"
#include "objfile/section.h"
#include "support/chunk_pool.h"
#include "support/lookahead_queue.h"

namespace {

// --- Instruction words ------------------------------------------------------------------

constexpr uint32_t STD_R2_0R1 = 0xf8410000;   // std r2,0(r1)
constexpr uint32_t LD_R2_0R1 = 0xe8410000;    // ld r2,0(r1)
constexpr uint32_t ADDIS_R12_R2 = 0x3d820000;
constexpr uint32_t LD_R12_0R12 = 0xe98c0000;
constexpr uint32_t LD_R12_0R2 = 0xe9820000;
constexpr uint32_t MTCTR_R12 = 0x7d8903a6;
constexpr uint32_t BCTR = 0x4e800420;
constexpr uint32_t BCTRL = 0x4e800421;
constexpr uint32_t ADDIS_R2_R2 = 0x3c420000;
constexpr uint32_t ADDI_R2_R2 = 0x38420000;
constexpr uint32_t B_DOT = 0x48000000;
constexpr uint32_t ADDIS_R11_R2 = 0x3d620000;
constexpr uint32_t LD_R12_0R11 = 0xe98b0000;
constexpr uint32_t ADDI_R11_R11 = 0x396b0000;
constexpr uint32_t LD_R2_0R11 = 0xe84b0000;
constexpr uint32_t LD_R11_0R11 = 0xe96b0000;
constexpr uint32_t LD_R11_0R2 = 0xe9620000;
constexpr uint32_t LD_R2_0R2 = 0xe8420000;
constexpr uint32_t XOR_R2_R12_R12 = 0x7d826278;
constexpr uint32_t ADD_R11_R11_R2 = 0x7d6b1214;
constexpr uint32_t XOR_R11_R12_R12 = 0x7d8b6278;
constexpr uint32_t ADD_R2_R2_R11 = 0x7c425a14;
constexpr uint32_t CMPLDI_R2_0 = 0x28220000;
constexpr uint32_t BNECTR_P4 = 0x4ce20420;
using ppc64_insn::NOP;
constexpr uint32_t MFLR_R12 = 0x7d8802a6;
constexpr uint32_t BCL_20_31 = 0x429f0005;
constexpr uint32_t MFLR_R11 = 0x7d6802a6;
constexpr uint32_t MTLR_R12 = 0x7d8803a6;
constexpr uint32_t ADDI_R12_R11 = 0x398b0000;
constexpr uint32_t ADDIS_R12_R11 = 0x3d8b0000;
constexpr uint32_t ADDI_R12_R12 = 0x398c0000;
constexpr uint32_t LI_R12 = 0x39800000;
constexpr uint32_t LIS_R12 = 0x3d800000;
constexpr uint32_t ORI_R12_R12 = 0x618c0000;
constexpr uint32_t ORIS_R12_R12 = 0x658c0000;
constexpr uint32_t SLDI_R12_R12_32 = 0x798c07c6;  // rldicr 12,12,32,31
constexpr uint32_t ADD_R12_R11_R12 = 0x7d8b6214;
constexpr uint32_t LDX_R12_R11_R12 = 0x7d8b602a;
constexpr uint32_t LI_R11 = 0x39600000;
constexpr uint32_t LIS_R11 = 0x3d600000;
constexpr uint32_t ORI_R11_R11 = 0x616b0000;
constexpr uint32_t SLDI_R11_R11_34 = 0x796b1746;
constexpr uint64_t PLA_R12 = 0x0610000039800000;  // paddi r12,0,D34,1
constexpr uint64_t PLD_R12 = 0x04100000e5800000;  // pld r12,D34(0),1
constexpr uint32_t MFLR_R0 = 0x7c0802a6;
constexpr uint32_t MTLR_R0 = 0x7c0803a6;
constexpr uint32_t STD_R0_0R1 = 0xf8010000;
constexpr uint32_t LD_R0_0R1 = 0xe8010000;
constexpr uint32_t STDU_R1_0R1 = 0xf8210001;
constexpr uint32_t ADDI_R1_R1 = 0x38210000;
constexpr uint32_t LD_R0_0R3 = 0xe8030000;
constexpr uint32_t LD_R12_8R3 = 0xe9830008;
constexpr uint32_t CMPDI_R0_0 = 0x2c200000;
constexpr uint32_t MR_R0_R3 = 0x7c601b78;
constexpr uint32_t ADD_R3_R12_R13 = 0x7c6c6a14;
constexpr uint32_t BEQLR = 0x4d820020;
constexpr uint32_t MR_R3_R0 = 0x7c030378;
constexpr uint32_t BLR = 0x4e800020;
constexpr uint32_t ADDIS_R12_R12 = 0x3d8c0000;
constexpr uint32_t LI_R0 = 0x38000000;
constexpr uint32_t LIS_R0 = 0x3c000000;
constexpr uint32_t ORI_R0_R0 = 0x60000000;

uint32_t ha(int64_t v) { return static_cast<uint32_t>(((v + 0x8000) >> 16) & 0xffff); }
uint32_t lo(int64_t v) { return static_cast<uint32_t>(v & 0xffff); }
uint32_t hi(int64_t v) { return static_cast<uint32_t>((v >> 16) & 0xffff); }
// The displacement field of a DS-form instruction.
uint32_t lo_ds(int64_t v) { return static_cast<uint32_t>(v & 0xfffc); }

bool fits_signed(int64_t v, unsigned bits) {
  const uint64_t half = uint64_t{1} << (bits - 1);
  return static_cast<uint64_t>(v) + half < (half << 1);
}

uint64_t prefixed_d34(uint64_t base, int64_t d) {
  const uint64_t u = static_cast<uint64_t>(d);
  return base | (((u >> 16) & 0x3ffff) << 32) | (u & 0xffff);
}

// The address computation of a stub without TOC on Power10: r12 = TARGET
// (or the doubleword at TARGET with LOAD).  The first word is at A.
void emit_pcrel_address(ppc64_stub_writer& w, kam_vma a, kam_vma target, bool load) {
  const int64_t off = static_cast<int64_t>(target - a);
  const int64_t odd = static_cast<int64_t>(a & 4);
  const uint64_t p = load ? PLD_R12 : PLA_R12;
  const uint32_t combine = load ? LDX_R12_R11_R12 : ADD_R12_R11_R12;
  if (fits_signed(off - odd, 34)) {
    if (odd != 0) w.word(NOP);
    w.prefixed(prefixed_d34(p, off - odd));
    return;
  }
  int64_t x = off - 8 + odd;
  if (static_cast<uint64_t>(x) + 0x2000200000000 < 0x4000400000000) {
    w.word(LI_R11 | static_cast<uint32_t>(((x + (int64_t{1} << 33)) >> 34) & 0xffff));
    if (odd == 0) w.word(SLDI_R11_R11_34);
    w.prefixed(prefixed_d34(p, x));
    if (odd != 0) w.word(SLDI_R11_R11_34);
    w.word(combine);
    return;
  }
  x = off - odd - 8;
  const int64_t h34 = (x + (int64_t{1} << 33)) >> 34;
  w.word(LIS_R11 | static_cast<uint32_t>((h34 >> 16) & 0x3fff));
  w.word(ORI_R11_R11 | static_cast<uint32_t>(h34 & 0xffff));
  if (odd != 0) w.word(SLDI_R11_R11_34);
  w.prefixed(prefixed_d34(p, x));
  if (odd == 0) w.word(SLDI_R11_R11_34);
  w.word(combine);
}

// The same without Power10 instructions: the address comes from a bcl.
void emit_bcl_address(ppc64_stub_writer& w, kam_vma a, kam_vma target, bool load) {
  const int64_t x = static_cast<int64_t>(target - a) - 8;
  w.word(MFLR_R12);
  w.word(BCL_20_31);
  w.word(MFLR_R11);
  w.word(MTLR_R12);
  if (fits_signed(x, 16)) {
    w.word(load ? LD_R12_0R11 | lo_ds(x) : ADDI_R12_R11 | lo(x));
    return;
  }
  if (static_cast<uint64_t>(x) + 0x80008000 < (uint64_t{1} << 32)) {
    w.word(ADDIS_R12_R11 | ha(x));
    w.word(load ? LD_R12_0R12 | lo_ds(x) : ADDI_R12_R12 | lo(x));
    return;
  }
  if (fits_signed(x, 48)) {
    w.word(LI_R12 | static_cast<uint32_t>((x >> 32) & 0xffff));
  } else {
    w.word(LIS_R12 | static_cast<uint32_t>((x >> 48) & 0xffff));
    if (((x >> 32) & 0xffff) != 0) w.word(ORI_R12_R12 | static_cast<uint32_t>((x >> 32) & 0xffff));
  }
  if ((static_cast<uint64_t>(x) >> 32) != 0) w.word(SLDI_R12_R12_32);
  if (hi(x) != 0) w.word(ORIS_R12_R12 | hi(x));
  if (lo(x) != 0) w.word(ORI_R12_R12 | lo(x));
  w.word(load ? LDX_R12_R11_R12 : ADD_R12_R11_R12);
}

uint32_t toc_save_word(const ppc64_stub_code& c) { return STD_R2_0R1 | (c.abi_v1 ? 40 : 24); }
uint32_t toc_restore_word(const ppc64_stub_code& c) { return LD_R2_0R1 | (c.abi_v1 ? 40 : 24); }

// The __tls_get_addr_opt wrapper: the fast path for an allocated block,
// then (with register saving, or to restore r2) a frame around the call.
void emit_tls_prologue(ppc64_stub_writer& w, const ppc64_stub_code& c) {
  w.word(LD_R0_0R3);
  w.word(LD_R12_8R3);
  w.word(CMPDI_R0_0);
  w.word(MR_R0_R3);
  w.word(ADD_R3_R12_R13);
  w.word(BEQLR);
  w.word(MR_R3_R0);
  if (!c.tls_regsave) {
    if (c.type.r2save) {
      w.word(MFLR_R0);
      w.word(STD_R0_0R1 | (c.abi_v1 ? 32 : 8));
    }
    return;
  }
  w.word(MFLR_R0);
  w.word(STD_R0_0R1 | 16);
  const int32_t first = c.abi_v1 ? -72 : -64;
  for (uint32_t r = 4; r <= 11; ++r)
    w.word(STD_R0_0R1 | (r << 21) | lo_ds(first + 8 * static_cast<int32_t>(r - 4)));
  w.word(STDU_R1_0R1 | lo_ds(c.abi_v1 ? -128 : -96));
}

bool tls_has_epilogue(const ppc64_stub_code& c) {
  return c.tls_wrapper && (c.tls_regsave || c.type.r2save);
}

void emit_tls_epilogue(ppc64_stub_writer& w, const ppc64_stub_code& c) {
  if (c.tls_regsave) {
    if (c.type.r2save) w.word(toc_restore_word(c));
    const uint32_t first = c.abi_v1 ? 56 : 32;
    for (uint32_t r = 4; r <= 11; ++r) w.word(LD_R0_0R1 | (r << 21) | (first + 8 * (r - 4)));
    w.word(ADDI_R1_R1 | (c.abi_v1 ? 128 : 96));
    w.word(LD_R0_0R1 | 16);
    w.word(MTLR_R0);
    w.word(BLR);
  } else if (c.type.r2save) {
    w.word(toc_restore_word(c));
    w.word(LD_R0_0R1 | (c.abi_v1 ? 32 : 8));
    w.word(MTLR_R0);
    w.word(BLR);
  }
}

// The PLT call through r2: ELFv2 loads the slot; ELFv1 also loads the
// callee's TOC pointer (and its static chain) from the descriptor.
void emit_plt_call_sequence(ppc64_stub_writer& w, const ppc64_stub_code& c, bool compare_end) {
  const int64_t off = c.toc_off;
  const bool thread_safe = c.abi_v1 && c.plt_thread_safe;
  const uint32_t call = tls_has_epilogue(c) ? BCTRL : BCTR;
  if (c.type.r2save) w.word(toc_save_word(c));
  if (!c.abi_v1) {
    if (ha(off) != 0) {
      w.word(ADDIS_R12_R2 | ha(off));
      w.word(LD_R12_0R12 | lo_ds(off));
    } else {
      w.word(LD_R12_0R2 | lo_ds(off));
    }
    w.word(MTCTR_R12);
    w.word(call);
    return;
  }
  const int64_t last = off + (c.plt_static_chain ? 16 : 8);
  int64_t o = off;
  if (ha(off) != 0) {
    w.word(ADDIS_R11_R2 | ha(off));
    w.word(LD_R12_0R11 | lo_ds(off));
    if (ha(last) != ha(off)) {
      w.word(ADDI_R11_R11 | lo(off));
      o = 0;
    }
    w.word(MTCTR_R12);
    if (thread_safe && !compare_end) {
      w.word(XOR_R2_R12_R12);
      w.word(ADD_R11_R11_R2);
    }
    w.word(LD_R2_0R11 | lo_ds(o + 8));
    if (c.plt_static_chain) w.word(LD_R11_0R11 | lo_ds(o + 16));
  } else {
    w.word(LD_R12_0R2 | lo_ds(off));
    if (ha(last) != 0) {
      w.word(ADDI_R2_R2 | lo(off));
      o = 0;
    }
    w.word(MTCTR_R12);
    if (thread_safe && !compare_end) {
      w.word(XOR_R11_R12_R12);
      w.word(ADD_R2_R2_R11);
    }
    if (c.plt_static_chain) w.word(LD_R11_0R2 | lo_ds(o + 16));
    w.word(LD_R2_0R2 | lo_ds(o + 8));
  }
  if (compare_end) {
    w.word(CMPLDI_R2_0);
    w.word(BNECTR_P4);
    return;  // the branch to the lazy entry follows (the caller knows its address)
  }
  w.word(call);
}

void emit_r2_adjust(ppc64_stub_writer& w, int64_t r) {
  if (ha(r) != 0) w.word(ADDIS_R2_R2 | ha(r));
  if (lo(r) != 0) w.word(ADDI_R2_R2 | lo(r));
}

}  // namespace

ppc64_stub_fault ppc64_emit_stub_code(ppc64_stub_writer& w, const ppc64_stub_code& c) {
  const uint64_t start = w.pos;
  auto here = [&]() { return c.at + (w.pos - start); };
  const unsigned main = c.type.main_kind;
  if (main == ppc_stub_save_res || main == ppc_stub_none || main == ppc_stub_global_entry)
    return ppc64_stub_fault::none;

  if (c.type.sub_kind != ppc_stub_toc) {
    const bool plt = main == ppc_stub_plt_call;
    const bool tls = plt && c.tls_wrapper;
    if (tls) emit_tls_prologue(w, c);
    if (c.type.r2save) w.word(toc_save_word(c));
    if (c.type.sub_kind == ppc_stub_notoc)
      emit_pcrel_address(w, here(), c.target, plt);
    else
      emit_bcl_address(w, here(), c.target, plt);
    if (main == ppc_stub_long_branch) {
      const int64_t d = static_cast<int64_t>(c.target - here());
      if (w.base != nullptr && !fits_signed(d, 26)) return ppc64_stub_fault::branch_overflow;
      w.word(B_DOT | (static_cast<uint32_t>(d) & 0x3fffffc));
      return ppc64_stub_fault::none;
    }
    w.word(MTCTR_R12);
    w.word(tls && tls_has_epilogue(c) ? BCTRL : BCTR);
    if (tls) emit_tls_epilogue(w, c);
    return ppc64_stub_fault::none;
  }

  switch (main) {
    case ppc_stub_long_branch: {
      if (c.type.r2save) {
        w.word(toc_save_word(c));
        emit_r2_adjust(w, c.r2_delta);
      }
      const int64_t d = static_cast<int64_t>(c.target - here());
      if (w.base != nullptr && !fits_signed(d, 26)) return ppc64_stub_fault::branch_overflow;
      w.word(B_DOT | (static_cast<uint32_t>(d) & 0x3fffffc));
      return ppc64_stub_fault::none;
    }
    case ppc_stub_plt_branch: {
      const int64_t off = c.toc_off;
      if (c.type.r2save) w.word(toc_save_word(c));
      if (ha(off) == 0) {
        w.word(LD_R12_0R2 | lo_ds(off));
      } else {
        w.word(ADDIS_R12_R2 | ha(off));
        w.word(LD_R12_0R12 | lo_ds(off));
      }
      if (c.type.r2save) emit_r2_adjust(w, c.r2_delta);
      w.word(MTCTR_R12);
      w.word(BCTR);
      return ppc64_stub_fault::none;
    }
    case ppc_stub_plt_call: {
      if (c.tls_wrapper) emit_tls_prologue(w, c);
      // A thread-safe ELFv1 stub ends in a compare and a branch to the
      // slot's lazy entry when that is in reach (the length is the same
      // either way, which gives the branch's address).
      bool compare_end = false;
      if (c.abi_v1 && c.plt_thread_safe && !c.tls_wrapper && c.lazy_entry != 0) {
        ppc64_stub_writer count;
        emit_plt_call_sequence(count, c, false);
        const kam_vma b_at = here() + count.pos - 4;
        compare_end = fits_signed(static_cast<int64_t>(c.lazy_entry - b_at), 26);
      }
      emit_plt_call_sequence(w, c, compare_end);
      if (compare_end) {
        const int64_t d = static_cast<int64_t>(c.lazy_entry - here());
        w.word(B_DOT | (static_cast<uint32_t>(d) & 0x3fffffc));
      }
      if (c.tls_wrapper) emit_tls_epilogue(w, c);
      return ppc64_stub_fault::none;
    }
    default:
      return ppc64_stub_fault::none;
  }
}

void ppc64_emit_tls_desc_wrapper(ppc64_stub_writer& w, bool abi_v1, int64_t bl_off) {
  w.word(MFLR_R0);
  w.word(STD_R0_0R1 | 16);
  const int32_t first = abi_v1 ? -72 : -64;
  for (uint32_t r = 4; r <= 11; ++r)
    w.word(STD_R0_0R1 | (r << 21) | lo_ds(first + 8 * static_cast<int32_t>(r - 4)));
  w.word(STDU_R1_0R1 | lo_ds(abi_v1 ? -128 : -96));
  w.word(B_DOT | 1 | (static_cast<uint32_t>(bl_off) & 0x3fffffc));
  const uint32_t back = abi_v1 ? 56 : 32;
  for (uint32_t r = 4; r <= 11; ++r) w.word(LD_R0_0R1 | (r << 21) | (back + 8 * (r - 4)));
  w.word(ADDI_R1_R1 | (abi_v1 ? 128 : 96));
  w.word(LD_R0_0R1 | 16);
  w.word(MTLR_R0);
  w.word(BLR);
}

void ppc64_emit_global_entry_stub(ppc64_stub_writer& w, int64_t off) {
  if (ha(off) != 0) w.word(ADDIS_R12_R12 | ha(off));
  w.word(LD_R12_0R12 | lo_ds(off));
  w.word(MTCTR_R12);
  w.word(BCTR);
}

uint64_t ppc64_glink_lazy_entry_offset(bool abi_v1, bool localentry0, uint64_t slot) {
  if (abi_v1) return 52 + 8 * slot + 4 * (slot > 32768 ? slot - 32768 : 0);
  return 8 + (localentry0 ? 56 : 52) + 4 * slot;
}

void ppc64_emit_glink(ppc64_stub_writer& w, bool abi_v1, bool localentry0,
                      int64_t plt_offset_word, uint64_t slot_count) {
  const uint64_t start = w.pos;
  w.dword(static_cast<uint64_t>(plt_offset_word));
  if (abi_v1) {
    for (uint32_t insn : {MFLR_R12, BCL_20_31, MFLR_R11, 0xe84bfff0u, MTLR_R12, 0x7d625a14u,
                          0xe98b0000u, 0xe84b0008u, MTCTR_R12, 0xe96b0010u, BCTR})
      w.word(insn);
  } else {
    if (localentry0) w.word(STD_R2_0R1 | 24);
    w.word(MFLR_R0);
    w.word(BCL_20_31);
    w.word(MFLR_R11);
    w.word(MTLR_R0);
    w.word(localentry0 ? 0xe80bffecu : 0xe80bfff0u);
    for (uint32_t insn :
         {0x7d8b6050u, 0x7d605a14u, 0x380cffd4u, 0xe98b0000u, 0x7800f082u, MTCTR_R12, 0xe96b0008u,
          BCTR})
      w.word(insn);
  }
  for (uint64_t i = 0; i < slot_count; ++i) {
    if (abi_v1) {
      if (i < 0x8000) {
        w.word(LI_R0 | static_cast<uint32_t>(i));
      } else {
        w.word(LIS_R0 | static_cast<uint32_t>((i >> 16) & 0xffff));
        w.word(ORI_R0_R0 | static_cast<uint32_t>(i & 0xffff));
      }
    }
    const int64_t d = 8 - static_cast<int64_t>(w.pos - start);
    w.word(B_DOT | (static_cast<uint32_t>(d) & 0x3fffffc));
  }
}

// --- Stub names ------------------------------------------------------------------------

namespace {

// Lower-case hex of V, at least WIDTH digits: where it ends.
char* put_hex(char* out, uint64_t v, int width) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace

namespace {

// The eight hex digits of a 32-bit V (the group part of every key).
char* put_hex8(char* out, uint32_t v) {
  for (int k = 7; k >= 0; --k) {
    out[k] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  }
  return out + 8;
}

// Bytes a key may take (with its NUL), SLEN the length of the global's name.
size_t stub_key_room(const ppc_link_hash_entry* h, size_t slen) {
  return h != nullptr ? slen + 8 + 1 + 1 + 16 + 1 : 8 + 1 + 8 + 1 + 8 + 1 + 16 + 1;
}

// The bytes of a key before the part that names the target: the group's
// link section and a '.'.
constexpr size_t stub_key_prefix_length = 9;

char* put_stub_key_prefix(char* out, const asection* link_section) {
  char* p = put_hex8(out, link_section->id);
  *p++ = '.';
  return p;
}

// Puts down the key's part after the prefix at OUT: where its NUL is.
char* put_stub_key_tail(char* p, const asection* target_section, const ppc_link_hash_entry* h,
                        const char* s, size_t slen, uint64_t r_info, int64_t addend) {
  // An addend of 32 bits is written as its 32-bit pattern; a wider one
  // (no branch reaches it, but a damaged object may claim it) in full, so
  // that two calls share a stub only when they go to the same place.
  const bool narrow =
      fits_signed(addend, 32) || static_cast<uint64_t>(addend) < (uint64_t{1} << 32);
  const uint64_t add = narrow ? uint64_t{static_cast<uint32_t>(addend)} : static_cast<uint64_t>(addend);
  if (h != nullptr) {
    memcpy(p, s, slen);
    p += slen;
  } else {
    p = put_hex(p, target_section != nullptr ? target_section->id : 0u, 1);
    *p++ = ':';
    p = put_hex(p, static_cast<unsigned>(r_info >> 32), 1);
  }
  if (add != 0) {
    *p++ = '+';
    p = put_hex(p, add, 1);
  }
  *p = '\0';
  return p;
}

// Puts down the key at OUT (stub_key_room bytes): where its NUL is.
char* put_stub_key(char* out, const asection* link_section, const asection* target_section,
                   const ppc_link_hash_entry* h, const char* s, size_t slen, uint64_t r_info,
                   int64_t addend) {
  return put_stub_key_tail(put_stub_key_prefix(out, link_section), target_section, h, s, slen,
                           r_info, addend);
}

}  // namespace

// "%08x.%s+%x" for a global, "%08x.%x:%x+%x" for a local symbol, without a
// "+0" tail.  Stub planning makes one for every branch it looks at in every
// pass, so the digits are put down here rather than by a format.
char* ppc64_elf_format_stub_key(const asection* link_section, const asection* target_section,
                                const ppc_link_hash_entry* h, uint64_t r_info, int64_t addend) {
  const char* s = h != nullptr ? h->elf.base.root.string : nullptr;
  const size_t slen = s != nullptr ? strlen(s) : 0;
  char* name = static_cast<char*>(malloc(stub_key_room(h, slen)));
  if (name == nullptr) return nullptr;
  put_stub_key(name, link_section, target_section, h, s, slen, r_info, addend);
  return name;
}

// --- Per-section information and the TOC group --------------------------------------------

namespace {

ppc_link_hash_table* table_of(kam_link_info* info) { return ppc64_link_table_of(info); }

uint64_t toc_offset_of(const ppc_link_hash_table* htab, const asection* sec) {
  if (sec == nullptr || htab->section_info == nullptr || sec->id >= htab->section_info_count)
    return 0;
  return htab->section_info[sec->id].toc_offset;
}

ppc64_stub_group* group_of(const ppc_link_hash_table* htab, const asection* sec) {
  if (sec == nullptr || htab->section_info == nullptr || sec->id >= htab->section_info_count)
    return nullptr;
  return htab->section_info[sec->id].u.group;
}

// The hash of the name "." (kam_hash_string's, a character at a time).
constexpr uint64_t lone_dot_hash = kam_hash_end(kam_hash_add(0, '.'), 1);

// The stub a global symbol's branches from a group went to last is kept on
// the symbol.  Only a branch without an addend may take it: the stub's key
// is then the group and the name alone, and the stub the one a lookup of
// that key finds (the first of its name).  The entries of dot-symbols keep
// their list link in the cache's place.  The mark the port's constructor
// gives says so without the name being read (the name lies apart from the
// entry, a miss at every branch), all but that of a name of '.' alone:
// only an entry with that name's hash, or one the port did not make, has
// its name read.
bool stub_cacheable(const ppc_link_hash_entry* h, int64_t addend) {
  if (h == nullptr || addend != 0 || h->marks().dot_name) return false;
  if (h->elf.port_entry && h->elf.base.root.hash != lone_dot_hash) return true;
  return h->elf.base.root.string[0] != '.';
}

ppc_stub_hash_entry* cached_stub(const ppc_link_hash_entry* h, const ppc64_stub_group* group) {
  ppc_stub_hash_entry* s = h->u.stub_cache;
  return s != nullptr && s->symbol == h && s->group == group ? s : nullptr;
}

kam_vma out_address(const asection* sec) {
  return sec->output_section != nullptr ? sec->output_section->vma + sec->output_offset : 0;
}

kam_vma toc_base(kam_link_info* info) {
  const elf_object_record* o = elf_object_of(info->output);
  return o != nullptr ? o->gp : 0;
}

kam_vma local_entry_offset(unsigned st_other) {
  return (kam_vma{1} << (st_other >> 5)) & ~kam_vma{3};
}

bool section_bit(const asection* sec, ppc64_section_bit bit) {
  return ppc64_is_elf_file(sec->owner) && ppc64_section_bit_of(sec, bit);
}

bool has_14bit_branch(asection* sec) {
  return ppc64_branch14_seen && ppc64_is_elf_file(sec->owner) && sec->format_data != nullptr &&
         ppc64_section_mark_of(ppc64_section_of(sec), ppc64_section_mark::has_14bit_branch);
}

[[gnu::noinline]] bool is_opd_kind(asection* sec) {
  return sec != nullptr && ppc64_is_elf_file(sec->owner) && sec->format_data != nullptr &&
         ppc64_sec_kind_of(ppc64_section_of(sec)) == PPC64_SEC_OPD;
}

// (Asked of most branches' targets: until some section is an .opd, one
// test of the flag answers.)
inline bool is_opd(asection* sec) { return ppc64_opd_kind_seen && is_opd_kind(sec); }

// REL24, the three REL14 forms, REL24_NOTOC and REL24_P9NOTOC: asked for
// every relocation of every pass, so the first four are one bit test.
bool is_branch_reloc(uint32_t r) {
  static_assert(R_PPC64_REL24 == 10 && R_PPC64_REL14_BRNTAKEN == 13);
  if (r < 64) return ((uint64_t{0xf} << R_PPC64_REL24) >> r) & 1;
  return r == R_PPC64_REL24_NOTOC || r == R_PPC64_REL24_P9NOTOC;
}

// The PLT entries of local symbol SYMNDX of IBFD (the second block of the
// object's local tables), or NULL.
ppc64_plt_entry* local_plt_of(kam* ibfd, uint64_t symndx) {
  elf_object_record* o = elf_object_of(ibfd);
  if (o == nullptr || o->local_got == nullptr || symndx >= o->symtab_hdr.sh_info) return nullptr;
  auto** heads = static_cast<void**>(o->local_got);
  return static_cast<ppc64_plt_entry*>(heads[o->symtab_hdr.sh_info + symndx]);
}

ppc_link_hash_entry* follow(ppc_link_hash_entry* h) {
  return h == nullptr ? nullptr : ppc64_entry_of(&elf_follow_links(&h->elf)->base);
}

ppc64_plt_entry* plt_list_of(ppc_link_hash_entry* h) {
  return static_cast<ppc64_plt_entry*>(h->elf.plt_slot.entry_list);
}

}  // namespace

int ppc64_elf_alloc_section_info(kam_link_info* info) {
  ppc_link_hash_table* htab = table_of(info);
  if (htab == nullptr) return -1;
  const uint32_t count = _kam_section_id_counter();
  // One record per section of the link (megabytes in a large one): from
  // the output's memory, zeroed pages that need no clearing.
  const uint64_t bytes = uint64_t{count} * sizeof(ppc64_section_group_info);
  kam* out = info->output;
  auto* si = out->memory != nullptr
                 ? static_cast<ppc64_section_group_info*>(chunk_pool_alloc_zeroed(out->memory, bytes))
                 : nullptr;
  if (si == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    if (count != 0) return -1;
  } else {
    out->object_memory_total += bytes;
  }
  for (uint32_t i = 0; i < 3 && i < count; ++i) si[i].toc_offset = 0x8000;
  htab->section_info = si;
  htab->section_info_count = count;
  return 1;
}

void ppc64_elf_begin_toc_groups(kam_link_info* info) {
  ppc_link_hash_table* htab = table_of(info);
  if (htab == nullptr) return;
  htab->toc_group_base = ppc64_elf_compute_toc_base(info, info->output);
  htab->toc_group_object = nullptr;
  htab->toc_group_first = nullptr;
}

void ppc64_elf_end_toc_groups(kam_link_info* info) {
  ppc_link_hash_table* htab = table_of(info);
  if (htab != nullptr) htab->toc_group_base = 0x8000;
}

bool ppc64_elf_note_input_section(kam_link_info* info, asection* isec) {
  ppc_link_hash_table* htab = table_of(info);
  if (htab == nullptr || htab->section_info == nullptr) return false;
  asection* os = isec->output_section;
  if (os != nullptr && os->id < htab->section_info_count && isec->id < htab->section_info_count) {
    htab->section_info[isec->id].u.list_next = htab->section_info[os->id].u.list_next;
    htab->section_info[os->id].u.list_next = isec;
  }
  if (htab->multi_toc_needed && (isec->flags & KAM_SEC_CODE) != 0 &&
      !section_bit(isec, ppc64_section_bit::has_toc_reloc) && strcmp(isec->name, ".fixup") != 0 &&
      !section_bit(isec, ppc64_section_bit::toc_call_check_done)) {
    if (toc_adjusting_stub_needed(info, isec) < 0) return false;
  }
  if (htab->multi_toc_needed && elf_object_of(isec->owner) != nullptr &&
      elf_object_of(isec->owner)->gp != 0)
    htab->toc_group_base = elf_object_of(isec->owner)->gp;
  if (isec->id < htab->section_info_count)
    htab->section_info[isec->id].toc_offset = htab->toc_group_base;
  return true;
}

// --- TOC-adjusting stub check ------------------------------------------------------------

namespace {

// One section under examination: where its relocation walk stands.
struct toc_call_frame {
  asection* sec;
  Elf_Internal_Rela* relocs;
  Elf_Internal_Sym* locals;
  uint64_t next;  // next relocation to look at
  int answer;     // 0 or 2 so far
};

// Looks at relocations of F from `next` on.  Returns 1 when the frame is
// decided, 0 when its walk ended, or 3 with *CALLEE set when a callee
// section must be examined first.
int toc_call_step(toc_call_frame& f, asection** callee) {
  asection* sec = f.sec;
  kam* ibfd = sec->owner;
  elf_object_record* o = elf_object_of(ibfd);
  const uint64_t nlocal = o->symtab_hdr.sh_info;
  const uint64_t nsyms =
      o->symtab_hdr.sh_entsize != 0 ? o->symtab_hdr.sh_size / o->symtab_hdr.sh_entsize : 0;
  for (; f.relocs != nullptr && f.next < sec->reloc_count; ++f.next) {
    const Elf_Internal_Rela& rel = f.relocs[f.next];
    const uint32_t r = static_cast<uint32_t>(rel.r_info);
    if (!(is_branch_reloc(r) || r == R_PPC64_PLTCALL || r == R_PPC64_PLTCALL_NOTOC)) continue;
    const uint64_t si = rel.r_info >> 32;
    asection* tsec = nullptr;
    kam_vma value = 0;
    unsigned other = 0;
    if (si < nlocal) {
      if (f.locals == nullptr) continue;
      const Elf_Internal_Sym& s = f.locals[si];
      other = s.st_other;
      value = s.st_value;
      if (s.st_shndx == SHN_ABS)
        tsec = kam_abs_section();
      else if (s.st_shndx != 0 && s.st_shndx < SHN_LORESERVE_INT)
        tsec = kam_elf_section_by_index(ibfd, s.st_shndx);
    } else {
      if (o->sym_hashes == nullptr || si >= nsyms) continue;
      ppc_link_hash_entry* h = follow(ppc64_entry_of(o->sym_hashes[si - nlocal]));
      if (h == nullptr) continue;
      ppc_link_hash_entry* p = follow(h->partner());
      if (plt_list_of(h) != nullptr || (p != nullptr && plt_list_of(p) != nullptr)) return 1;
      if (!elf_entry_defined(&h->elf)) continue;
      tsec = h->elf.base.def_section;
      value = h->elf.base.def_value;
      other = h->elf.sym_other;
    }
    if (tsec == nullptr) continue;
    if (tsec->output_section == nullptr) return 1;
    kam_vma dest = value + static_cast<kam_vma>(rel.r_addend);
    if (is_opd(tsec)) {
      asection* code_sec = nullptr;
      kam_vma code_off = 0;
      if (ppc64_elf_read_opd_entry(tsec, dest, &code_sec, &code_off, false) == ~kam_vma{0} ||
          code_sec == nullptr)
        continue;
      tsec = code_sec;
      dest = code_off + out_address(code_sec);
    } else {
      dest += out_address(tsec);
    }
    if (tsec == sec) continue;
    if (section_bit(tsec, ppc64_section_bit::has_toc_reloc) ||
        section_bit(tsec, ppc64_section_bit::calls_toc_adjusting))
      return 1;
    const kam_vma from = out_address(sec) + rel.r_offset;
    if (dest - from + 0x2000000 >= 0x4000000 - local_entry_offset(other)) return 1;
    if (!ppc64_is_elf_file(tsec->owner)) continue;
    if (section_bit(tsec, ppc64_section_bit::toc_call_check_busy)) {
      f.answer = 2;
      continue;
    }
    if (section_bit(tsec, ppc64_section_bit::toc_call_check_done)) continue;
    ++f.next;
    *callee = tsec;
    return 3;
  }
  return 0;
}

bool load_frame(kam_link_info* info, toc_call_frame& f, asection* sec) {
  f = toc_call_frame{sec, nullptr, nullptr, 0, 0};
  ppc64_set_section_bit(sec, ppc64_section_bit::toc_call_check_done, true);
  if ((sec->flags & KAM_SEC_LINKER_CREATED) != 0 || sec->size == 0 ||
      sec->output_section == nullptr || !ppc64_is_elf_file(sec->owner))
    return true;
  if (sec->reloc_count != 0) {
    f.relocs = _kam_elf_load_relocs_with_info(sec->owner, info, sec, nullptr, nullptr,
                                              info->keep_memory);
    if (f.relocs == nullptr) return false;
    elf_object_record* o = elf_object_of(sec->owner);
    const uint64_t nlocal = o->symtab_hdr.sh_info;
    if (nlocal != 0) {
      f.locals = kam_elf_get_elf_syms(sec->owner, &o->symtab_hdr, nlocal, 0, nullptr, nullptr,
                                      nullptr);
      if (f.locals == nullptr) {
        _kam_elf_free_relocs(sec, f.relocs);
        return false;
      }
    }
  }
  return true;
}

void release_frame(toc_call_frame& f) {
  if (f.relocs != nullptr) _kam_elf_free_relocs(f.sec, f.relocs);
  free(f.locals);
  f.relocs = nullptr;
  f.locals = nullptr;
}

}  // namespace

int toc_adjusting_stub_needed(kam_link_info* info, asection* root) {
  if (table_of(info) == nullptr) return -1;
  // An explicit stack of the sections under examination, so that a long
  // chain of calls does not recurse as deep as the call graph.
  std::vector<toc_call_frame> stack(1);
  if (!load_frame(info, stack.back(), root)) return -1;
  for (;;) {
    asection* callee = nullptr;
    int r = toc_call_step(stack.back(), &callee);
    if (r == 3) {
      ppc64_set_section_bit(stack.back().sec, ppc64_section_bit::toc_call_check_busy, true);
      toc_call_frame next;
      if (load_frame(info, next, callee)) {
        stack.push_back(next);
        continue;
      }
      ppc64_set_section_bit(stack.back().sec, ppc64_section_bit::toc_call_check_busy, false);
      r = -1;
    }
    // The top frame is decided: 1 or -1, or its walk ended (0 or 2).
    int answer = r != 0 ? r : stack.back().answer;
    for (;;) {
      toc_call_frame& f = stack.back();
      if (answer == 1) ppc64_set_section_bit(f.sec, ppc64_section_bit::calls_toc_adjusting, true);
      release_frame(f);
      stack.pop_back();
      if (stack.empty()) return answer;
      toc_call_frame& caller = stack.back();
      ppc64_set_section_bit(caller.sec, ppc64_section_bit::toc_call_check_busy, false);
      // 1 and -1 decide every caller too; 2 leaves the caller undecided.
      if (answer == 1 || answer == -1) continue;
      if (answer == 2) caller.answer = 2;
      break;
    }
  }
}

// --- Stub sizing ---------------------------------------------------------------------------

namespace {

const char* const thread_start_names[] = {
    "pthread_create",
    "_ZNSt6thread15_M_start_threadESt10shared_ptrINS_10_Impl_baseEE",
    "aio_init",
    "aio_read",
    "aio_write",
    "aio_fsync",
    "lio_listio",
    "mq_notify",
    "create_timer",
    "getaddrinfo_a",
    "ZOMP_parallel",
    "ZOMP_parallel_start",
    "ZOMP_parallel_loop_static",
    "ZOMP_parallel_loop_static_start",
    "ZOMP_parallel_loop_dynamic",
    "ZOMP_parallel_loop_dynamic_start",
    "ZOMP_parallel_loop_guided",
    "ZOMP_parallel_loop_guided_start",
    "ZOMP_parallel_loop_runtime",
    "ZOMP_parallel_loop_runtime_start",
    "ZOMP_parallel_sections",
    "ZOMP_parallel_sections_start",
    "__go_go",
};

// A branch the first pass found in reach of its target with no stub,
// where only the distance decided it: a later layout may move the two
// apart.  What it needs of the scan is kept (the target's section and
// offset, the local-entry offset), so that later passes check the reach
// without reading the relocations again.
struct reach_check {
  asection* sec;       // the branch's section
  asection* code_sec;  // the code it reaches
  kam_vma code_value;  // the offset of its target there
  uint32_t offset;     // the branch's offset in SEC
  uint8_t entry_off;   // the target's local-entry offset
  bool b14;            // a 14-bit branch
  bool done;           // a stub was found for it since
};

// The reach checks of a planning, in the order noted, in blocks of 64 KiB:
// a large link notes a hundred thousand, and blocks that stay put spare the
// copies (and the fresh pages) of an array doubling as it fills.
class reach_check_list {
 public:
  static constexpr uint32_t block_size = 2048;

  void push_back(const reach_check& c) {
    if (last_used_ == block_size) {
      blocks_.emplace_back(new reach_check[block_size]);
      last_used_ = 0;
    }
    blocks_.back()[last_used_++] = c;
  }
  // Calls VISIT on each check in order until it answers false; answers
  // whether every call answered true.
  template <typename Visit>
  bool for_each(Visit visit) {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const uint32_t n = b + 1 == blocks_.size() ? last_used_ : block_size;
      reach_check* block = blocks_[b].get();
      for (uint32_t i = 0; i < n; ++i)
        if (!visit(block[i])) return false;
    }
    return true;
  }

 private:
  std::vector<std::unique_ptr<reach_check[]>> blocks_;
  uint32_t last_used_ = block_size;  // checks in the last block
};

// What the code of every stub shares while the sections stay where they
// are (through one sizing pass, or the building): the link's options, the
// TOC base and the addresses of the PLT sections, found once rather than
// for each stub.
struct stub_code_frame {
  ppc_link_hash_table* htab = nullptr;
  kam_vma toc_base = 0;
  kam_vma plt = 0;        // .plt, the slots of dynamic symbols
  kam_vma iplt = 0;       // the slots of IFUNCs that are not dynamic
  kam_vma local_plt = 0;  // the others
  kam_vma glink = 0;      // the lazy entries of thread-safe ELFv1 calls (0: none)
  bool abi_v1 = false;
  bool dynamic = false;  // the dynamic sections are made
  bool plt_static_chain = false;
  bool plt_thread_safe = false;  // for calls through .plt
  bool tls_optimize = false;
  bool tls_regsave = false;
  // PLT call stubs through r2 that are not __tls_get_addr wrappers are
  // sized by plain_plt_call_length: ELFv2 code, stubs without relocations
  // of their own.
  bool plain_plt_calls = false;
  bool big_endian = false;  // the output's byte order
  // The group whose TOC pointer was asked for last, and that pointer.
  mutable const ppc64_stub_group* toc_group = nullptr;
  mutable kam_vma toc_pointer = 0;
};

// What the sizing of a plain PLT call stub (is_plain_plt_call) depends on
// beyond the stub itself: the distances from the TOC base to the PLT
// sections, and whether the dynamic sections are made.  Those stubs are
// packed in their sections one after the other, whatever the sections'
// addresses.
struct sizing_inputs {
  kam_vma plt_from_toc = 0;
  kam_vma iplt_from_toc = 0;
  kam_vma local_plt_from_toc = 0;
  kam_size_type sfpr_size = 0;
  bool dynamic = false;
  bool valid = false;
};

// The PLT sections of plain PLT call stubs, as bits.
enum : uint8_t { plt_used = 1, iplt_used = 2, local_plt_used = 4 };

// What the passes of one stub planning share: the branches to check again
// (reach_check), kept by the first pass when every later one may look at
// those alone (the relocations that can change from pass to pass are only
// these: a stub, once made, stays).
struct stub_pass {
  kam_link_info* info = nullptr;
  ppc_link_hash_table* htab = nullptr;
  bool recording = false;    // this pass notes the branches to check again
  bool incremental = false;  // later passes look at `checks` alone
  reach_check_list checks;
  stub_code_frame frame;     // of the sizing walk under way
  std::vector<char> key;     // the stub key being looked up (grown, never shrunk)
  // The link section whose key prefix `key` holds (NULL: none yet), and the
  // hash of that prefix so far (kam_hash_add).
  const asection* key_link = nullptr;
  uint64_t key_prefix_hash = 0;
  // By input (its handle's number): the last of its sections in a stub
  // group, past which a scan for branches alone has nothing to look at.
  std::vector<asection*> last_grouped;
  // The input whose symbol counts (local symbols, all) are held, read once
  // per input rather than per section scanned.
  const kam* counts_of = nullptr;
  uint64_t local_count = 0, symbol_count = 0;
  // The scan of this pass found a stub for some branch (and may have made
  // one, or changed its kind).
  bool stubs_touched = false;
  // Of the last sizing walk: the stubs sized as plain PLT calls, what
  // their code depended on, and the size it left each group's stub
  // section (in the order of the group list).  A walk over the same plain
  // stubs in the same frame sizes them the same again.
  uint64_t plain_sized = 0;
  uint8_t plts_used = 0;  // the PLT sections of their slots (plt_used, ...)
  sizing_inputs last_inputs;
  std::vector<kam_size_type> walk_sizes;
};

// Whether a branch at FROM needs a stub to reach DEST (a 14-bit branch or
// a 24-bit one), its target's local entry ENTRY_OFF bytes on.
inline bool out_of_reach(kam_vma from, kam_vma dest, bool b14, kam_vma entry_off) {
  const kam_vma max = b14 ? kam_vma{1} << 15 : kam_vma{1} << 25;
  return dest - from + max >= 2 * max - entry_off;
}

kam_vma section_address(const asection* sec) {
  if (sec == nullptr || kam_is_abs_section(sec)) return 0;
  return out_address(sec);
}

kam_vma stub_target_address(const ppc_stub_hash_entry* stub) {
  return stub->target_value + section_address(stub->target_section);
}

bool is_tls_get_addr(const ppc_link_hash_table* htab, const ppc_link_hash_entry* h) {
  return h != nullptr && (h == htab->tls_get_addr || h == htab->tls_get_addr_fd ||
                          h == htab->tls_get_addr_desc || h == htab->tls_get_addr_desc_fd);
}

asection* iplt_of(ppc_link_hash_table* htab) {
  if (htab->elf.iplt_section != nullptr) return htab->elf.iplt_section;
  return htab->params != nullptr && htab->params->stub_object != nullptr
             ? kam_find_section(htab->params->stub_object, ".iplt")
             : nullptr;
}

kam_vma link_toc_pointer(kam_link_info* info, ppc_link_hash_table* htab,
                         const ppc_stub_hash_entry* stub) {
  return toc_base(info) + toc_offset_of(htab, stub->group->link_section);
}

stub_code_frame code_frame_of(kam_link_info* info, ppc_link_hash_table* htab) {
  stub_code_frame f;
  const ppc64_link_options* p = htab->params;
  f.htab = htab;
  f.toc_base = toc_base(info);
  f.abi_v1 = htab->uses_opd;
  f.dynamic = htab->elf.dynamic_sections_made;
  f.plt = section_address(htab->elf.plt_section);
  f.iplt = section_address(iplt_of(htab));
  f.local_plt = section_address(htab->local_plt);
  if (f.abi_v1 && htab->glink != nullptr && htab->elf.plt_section != nullptr)
    f.glink = section_address(htab->glink);
  f.plt_static_chain = p->plt_static_chain != 0;
  f.plt_thread_safe = p->plt_thread_safe == 1 && f.dynamic;
  f.tls_optimize = p->tls_get_addr_optimize != 0;
  f.tls_regsave = p->no_tls_get_addr_regsave == 0;
  f.plain_plt_calls = !f.abi_v1 && !info->emit_relocs;
  f.big_endian = info->output->target->data_endian == KAM_ENDIAN_BIG;
  return f;
}

// The TOC pointer of GROUP's stubs (the stubs of a group mostly come one
// after the other).
kam_vma group_toc_pointer(const stub_code_frame& f, const ppc64_stub_group* group) {
  if (f.toc_group != group) {
    f.toc_group = group;
    f.toc_pointer = f.toc_base + toc_offset_of(f.htab, group->link_section);
  }
  return f.toc_pointer;
}

// The address of the PLT slot of plt_call STUB: in .plt for a dynamic
// symbol, else in .iplt for an IFUNC, else in the local PLT.
kam_vma plt_slot_address(const stub_code_frame& f, const ppc_stub_hash_entry* stub) {
  const bool dynamic = stub->dynamic_plt && f.dynamic;
  const kam_vma plt = dynamic                                ? f.plt
                      : stub->symbol_type == STT_GNU_IFUNC ? f.iplt
                                                           : f.local_plt;
  return plt + (stub->plt_entry->slot.offset & ~uint64_t{1});
}

// The code record of STUB placed at AT, in frame F.
ppc64_stub_code code_of(const stub_code_frame& f, const ppc_stub_hash_entry* stub, kam_vma at,
                        int64_t r2_delta) {
  ppc64_stub_code c{};
  c.type = stub->type;
  c.abi_v1 = f.abi_v1;
  c.at = at;
  c.r2_delta = r2_delta;
  switch (stub->type.main_kind) {
    case ppc_stub_long_branch:
    case ppc_stub_plt_branch:
      c.target = stub_target_address(stub);
      if (stub->type.sub_kind == ppc_stub_toc && stub->type.main_kind == ppc_stub_long_branch)
        c.target += local_entry_offset(stub->symbol_other);
      break;
    case ppc_stub_plt_call: {
      const uint64_t slot_offset = stub->plt_entry->slot.offset & ~uint64_t{1};
      c.target = plt_slot_address(f, stub);
      c.toc_off = static_cast<int64_t>(c.target - group_toc_pointer(f, stub->group));
      c.plt_static_chain = f.plt_static_chain;
      c.plt_thread_safe = f.plt_thread_safe && stub->dynamic_plt;
      c.tls_wrapper = f.tls_optimize && is_tls_get_addr(f.htab, stub->symbol);
      c.tls_regsave = f.tls_regsave;
      if (c.abi_v1 && c.plt_thread_safe && f.glink != 0) {
        const uint64_t slot = (slot_offset - 24) / 24;
        c.lazy_entry = f.glink + ppc64_glink_lazy_entry_offset(true, false, slot);
      }
      break;
    }
    default:
      break;
  }
  return c;
}

// Whether the code of a PLT call stub (C) is the same wherever it is
// placed: a stub that reaches its slot from r2 writes no word from its own
// address, but for the thread-safe ELFv1 ending that branches to the
// slot's lazy entry when that is in reach.
bool plt_call_moves_as_is(const ppc64_stub_code& c) {
  return c.type.main_kind == ppc_stub_plt_call && c.type.sub_kind == ppc_stub_toc &&
         !(c.abi_v1 && c.plt_thread_safe && !c.tls_wrapper && c.lazy_entry != 0);
}

uint64_t code_length(const ppc64_stub_code& c) {
  ppc64_stub_writer w;
  ppc64_emit_stub_code(w, c);
  return w.pos;
}

// Whether plt_call STUB, with its PLT entry, is sized and built as a plain
// ELFv2 call through r2 (see plain_plt_call_length).
bool is_plain_plt_call(const stub_code_frame& f, const ppc_stub_hash_entry* stub) {
  return f.plain_plt_calls && stub->type.main_kind == ppc_stub_plt_call &&
         stub->type.sub_kind == ppc_stub_toc && stub->plt_entry != nullptr &&
         stub->plt_entry->slot.offset != ~uint64_t{0} &&
         !(f.tls_optimize && is_tls_get_addr(f.htab, stub->symbol));
}

// The distance from r2 to the PLT slot of such a stub.
int64_t plain_plt_call_toc_off(const stub_code_frame& f, const ppc_stub_hash_entry* stub) {
  return static_cast<int64_t>(plt_slot_address(f, stub) - group_toc_pointer(f, stub->group));
}

// The words of such a stub, whose slot is OFF from r2, at OUT: the r2
// save, the slot's load (with an addis when the slot is 32 KiB or more
// from r2), mtctr and bctr, wherever the stub is (the code
// emit_plt_call_sequence makes for it).  Their number.
unsigned plain_plt_call_words(uint32_t* out, bool r2save, int64_t off) {
  unsigned n = 0;
  if (r2save) out[n++] = STD_R2_0R1 | 24;
  if (ha(off) != 0) {
    out[n++] = ADDIS_R12_R2 | ha(off);
    out[n++] = LD_R12_0R12 | lo_ds(off);
  } else {
    out[n++] = LD_R12_0R2 | lo_ds(off);
  }
  out[n++] = MTCTR_R12;
  out[n++] = BCTR;
  return n;
}
constexpr unsigned plain_plt_call_words_max = 5;

// The length of such a stub.  Most stubs of a large link are these, and
// every sizing pass measures them all: no code is made for it.
uint64_t plain_plt_call_length(const stub_code_frame& f, const ppc_stub_hash_entry* stub) {
  return 4 * (uint64_t{stub->type.r2save} + (ha(plain_plt_call_toc_off(f, stub)) != 0 ? 4 : 3));
}

// Bytes that move a stub of SIZE at OFF to its alignment (--plt-align).
uint64_t align_gap(int32_t a, uint64_t off, uint64_t size) {
  if (a == 0) return 0;
  const uint64_t unit = uint64_t{1} << (a < 0 ? -a : a);
  const uint64_t mask = ~(unit - 1);
  const uint64_t gap = (0 - off) & (unit - 1);
  if (a > 0) return gap;
  if (((off + size - 1) & mask) - (off & mask) > ((size - 1) & mask)) return gap;
  return 0;
}

bool ppc_size_one_stub(kam_hash_entry* he, void* data) {
  auto* ps = static_cast<stub_pass*>(data);
  ppc_link_hash_table* htab = ps->htab;
  kam_link_info* info = ps->info;
  auto* stub = reinterpret_cast<ppc_stub_hash_entry*>(he);
  asection* ss = stub->group->stub_section;
  // (The link's option is asked first: the target's section record is
  // read only when regions may be split.)
  if (info->non_contiguous_regions && stub->target_section != nullptr &&
      !kam_is_abs_section(stub->target_section) &&
      (stub->target_section->output_section == nullptr || ss->output_section == nullptr) &&
      info->callbacks != nullptr && info->callbacks->print_error != nullptr)
    info->callbacks->print_error(
        "%F%P: Could not assign `%pA' to an output section. Retry without "
        "--enable-non-contiguous-regions.\n",
        stub->target_section);
  uint64_t off = ss->size;
  if (htab->stub_iteration > 20 && stub->stub_offset > off) off = stub->stub_offset;
  stub->id = ++htab->next_stub_id;
  // Functions are defined in .sfpr only with their code, so the symbol
  // is looked at only when .sfpr has some.
  const asection* sfpr = htab->sfpr;
  if (sfpr != nullptr && sfpr->size != 0 && stub->symbol != nullptr &&
      stub->symbol->marks().is_save_restore && stub->symbol->elf.base.def_section == sfpr) {
    stub->group->needs_save_res = 1;
    stub->type = ppc_stub_type{ppc_stub_save_res, ppc_stub_toc, 0};
    return true;
  }
  if (stub->type.main_kind == ppc_stub_plt_branch) stub->type.main_kind = ppc_stub_long_branch;
  const int32_t align = htab->params->plt_align;
  if (is_plain_plt_call(ps->frame, stub)) {
    // Its length does not depend on the alignment gap before it; it has
    // no unwind information and no relocations.
    ps->plain_sized++;
    ps->plts_used |= stub->dynamic_plt && ps->frame.dynamic ? plt_used
                     : stub->symbol_type == STT_GNU_IFUNC     ? iplt_used
                                                              : local_plt_used;
    const uint64_t size = plain_plt_call_length(ps->frame, stub);
    off += align_gap(align, off, size);
    if (off != stub->stub_offset) htab->stub_changed = 1;
    stub->stub_offset = off;
    ss->size = off + size;
    return true;
  }
  const kam_vma base = section_address(ss);
  uint64_t size = 0;
  ppc64_stub_code sized{};  // the code as placed, for the records it reserves

  if (stub->type.main_kind == ppc_stub_long_branch && stub->type.sub_kind == ppc_stub_toc) {
    int64_t r = 0;
    if (stub->type.r2save) {
      const uint64_t d = ppc64_elf_stub_r2_delta(info, stub);
      if (d == ~uint64_t{0}) {
        htab->stub_error = 1;
        return false;
      }
      r = static_cast<int64_t>(d);
    }
    ppc64_stub_code c = code_of(ps->frame, stub, base + off, r);
    size = code_length(c);
    const int64_t reach = static_cast<int64_t>(c.target - (base + off + size - 4));
    if (!(fits_signed(reach, 26) &&
          !(stub->type.r2save && r == 0 && toc_offset_of(htab, stub->target_section) == 0))) {
      // Out of reach: branch through a .branch_lt slot shared by all groups.
      auto* br = reinterpret_cast<ppc_branch_target_entry*>(
          kam_hash_find(&htab->branch_table, stub->root.string + 9, true, false));
      if (br == nullptr) {
        _kam_report_error("can't build branch stub `%s'", stub->root.string);
        htab->stub_error = 1;
        return false;
      }
      const bool new_slot = br->iteration != htab->stub_iteration;
      if (new_slot) {
        br->iteration = htab->stub_iteration;
        br->offset = static_cast<uint32_t>(htab->branch_lt->size);
        htab->branch_lt->size += 8;
        // Packed, the slot's relative relocation goes to .relr.dyn.
        if (htab->branch_lt_relocs != nullptr && !info->pack_relative_relocs)
          htab->branch_lt_relocs->size += 24;
      }
      stub->type.main_kind = ppc_stub_plt_branch;
      c = code_of(ps->frame, stub, base + off, r);
      c.toc_off = static_cast<int64_t>(section_address(htab->branch_lt) + br->offset -
                                       link_toc_pointer(info, htab, stub));
      size = code_length(c);
      off += align_gap(align, off, size);
      if (info->emit_relocs && htab->branch_lt_relocs == nullptr && new_slot)
        htab->branch_lt->reloc_count++;
    }
    sized = c;
  } else if (stub->type.main_kind == ppc_stub_long_branch) {
    ppc64_stub_code c = code_of(ps->frame, stub, base + off, 0);
    size = code_length(c);
    const int64_t reach = static_cast<int64_t>(c.target - (base + off + size - 4));
    if (!fits_signed(reach, 26)) {
      stub->type.main_kind = ppc_stub_plt_branch;
      c = code_of(ps->frame, stub, base + off, 0);
      size = code_length(c);
      const uint64_t gap = align_gap(align, off, size);
      if (gap != 0) {
        off += gap;
        c = code_of(ps->frame, stub, base + off, 0);
        size = code_length(c);
      }
    }
    sized = c;
  } else if (stub->type.main_kind == ppc_stub_plt_call) {
    if (stub->plt_entry == nullptr || stub->plt_entry->slot.offset == ~uint64_t{0}) {
      _kam_report_error("%s: PLT call stub without PLT entry", stub->root.string);
      htab->stub_error = 1;
      return false;
    }
    // The length of the code that loads the PLT slot's address and
    // branches to it (with the r2 save and the __tls_get_addr wrapper when
    // the stub has them), measured on the code the stub writer makes, so
    // that sizing and writing cannot disagree; again where the alignment
    // moves the stub.
    sized = code_of(ps->frame, stub, base + off, 0);
    size = code_length(sized);
    const uint64_t gap = align_gap(align, off, size);
    if (gap != 0) {
      off += gap;
      if (plt_call_moves_as_is(sized)) {
        sized.at = base + off;
      } else {
        sized = code_of(ps->frame, stub, base + off, 0);
        size = code_length(sized);
      }
    }
  }
  if (off != stub->stub_offset) htab->stub_changed = 1;
  stub->stub_offset = off;
  ss->size = off + size;
  // Most stubs have no frame instructions (none of the TOC-relative branch
  // stubs sized with an r2 adjustment above has any): the unwind step is
  // asked only for those that do.
  if (size != 0 && ppc64_stub_has_unwind_ops(sized))
    ppc64_stub_unwind_append(info, htab, stub->group, sized, off, size);
  if (info->emit_relocs && size != 0) {
    ppc64_stub_reloc recs[ppc64_stub_reloc_max];
    bool symbolic = false;
    ss->reloc_count += ppc64_stub_relocs(sized, link_toc_pointer(info, htab, stub),
                                         info->output->target->data_endian == KAM_ENDIAN_BIG, recs,
                                         &symbolic);
  }
  return true;
}

// The PLT entry with ADDEND that has a slot, in LIST.
ppc64_plt_entry* plt_with_addend(ppc64_plt_entry* list, int64_t addend) {
  for (ppc64_plt_entry* e = list; e != nullptr; e = e->next)
    if (e->addend == addend && e->slot.offset != ~uint64_t{0}) return e;
  return nullptr;
}

// A function defined with its global entry at its local entry, in ABI
// version 2 code: a PLT call to it need not save r2.
bool ppc64_elf_abiv2_function_symbol(const ppc_link_hash_entry* h) {
  if (h == nullptr || h->elf.base.type != link_sym_defined || h->elf.sym_type != STT_FUNC ||
      (h->elf.sym_other >> 5) != 0 || h->marks().nonzero_localentry)
    return false;
  const asection* s = h->elf.base.def_section;
  if (s == nullptr || !ppc64_is_elf_file(s->owner)) return false;
  return (elf_object_of(s->owner)->ehdr.e_flags & 3) == 2;
}

// Merges the new type T for relocation R_TYPE into the stubs named like
// STUB (see the table's chaining of same-named stubs).
bool merge_stub(ppc_link_hash_table* htab, ppc_stub_hash_entry* stub, ppc_stub_type t,
                uint32_t r_type) {
  if (htab->params->power10_stubs == -1) {
    const unsigned want = r_type == R_PPC64_REL24_NOTOC ? ppc_stub_notoc
                          : r_type == R_PPC64_REL24_P9NOTOC   ? ppc_stub_p9notoc
                                                        : ppc_stub_toc;
    ppc_stub_hash_entry* e = stub;
    for (; e != nullptr && strcmp(e->root.string, stub->root.string) == 0;
         e = reinterpret_cast<ppc_stub_hash_entry*>(e->root.next)) {
      if (e->type.sub_kind == want) break;
    }
    if (e == nullptr || strcmp(e->root.string, stub->root.string) != 0) {
      // A twin with the same name, chained right after STUB.
      auto* copy = reinterpret_cast<ppc_stub_hash_entry*>(
          htab->stub_table.make_entry(nullptr, &htab->stub_table, stub->root.string));
      if (copy == nullptr) return false;
      const kam_hash_entry root = copy->root;
      *copy = *stub;
      copy->root = root;
      copy->root.string = stub->root.string;  // the constructor leaves the key to the insertion
      copy->root.hash = stub->root.hash;
      copy->root.next = stub->root.next;
      stub->root.next = &copy->root;
      htab->stub_table.entry_count++;
      htab->stub_table.changes++;
      if (want == ppc_stub_notoc) {
        stub->type = t;
      } else if (want == ppc_stub_p9notoc) {
        auto* after = reinterpret_cast<ppc_stub_hash_entry*>(copy->root.next);
        if (after != nullptr && strcmp(after->root.string, stub->root.string) == 0) {
          copy->type = after->type;
          after->type = t;
        } else {
          copy->type = t;
        }
      } else {
        copy->type = t;
      }
      return true;
    }
    stub = e;
  }
  const auto main_of = [](unsigned k) -> unsigned {
    return k == ppc_stub_plt_branch ? unsigned{ppc_stub_long_branch} : k;
  };
  if (main_of(stub->type.main_kind) != main_of(t.main_kind) ||
      (stub->type.sub_kind != 0 && t.sub_kind != 0 && stub->type.sub_kind != t.sub_kind)) {
    _kam_report_error("KAM assertion fail: ppc_merge_stub: mixing %s and %s stubs",
                      ppc64_stub_main_kind_name(stub->type.main_kind),
                      ppc64_stub_main_kind_name(t.main_kind));
    abort();
  }
  stub->type.sub_kind |= t.sub_kind;
  stub->type.r2save |= t.r2save;
  return true;
}

Elf_Internal_Sym* local_symbols(kam* ibfd) {
  elf_object_record* o = elf_object_of(ibfd);
  const uint64_t n = o->symtab_hdr.sh_info;
  if (n == 0) return nullptr;
  return kam_elf_get_elf_syms(ibfd, &o->symtab_hdr, n, 0, nullptr, nullptr, nullptr);
}

}  // namespace

ppc_toc_save_key* ppc64_elf_find_toc_save(ppc_link_hash_table* htab, bool insert,
                                          Elf_Internal_Sym** locals, const Elf_Internal_Rela* rel,
                                          kam* ibfd) {
  // The site: the section and offset of the relocation's symbol plus addend.
  elf_object_record* o = elf_object_of(ibfd);
  const uint64_t nlocal = o->symtab_hdr.sh_info;
  const uint64_t nsyms =
      o->symtab_hdr.sh_entsize != 0 ? o->symtab_hdr.sh_size / o->symtab_hdr.sh_entsize : 0;
  const uint64_t si = rel->r_info >> 32;
  asection* sym_sec = nullptr;
  kam_vma value = 0;
  if (si < nlocal) {
    if (*locals == nullptr) *locals = local_symbols(ibfd);
    if (*locals == nullptr) return nullptr;
    const Elf_Internal_Sym& sym = (*locals)[si];
    value = sym.st_value;
    if (sym.st_shndx == SHN_ABS)
      sym_sec = kam_abs_section();
    else if (sym.st_shndx != 0 && sym.st_shndx < SHN_LORESERVE_INT)
      sym_sec = kam_elf_section_by_index(ibfd, sym.st_shndx);
  } else if (o->sym_hashes != nullptr && si < nsyms) {
    ppc_link_hash_entry* h = follow(ppc64_entry_of(o->sym_hashes[si - nlocal]));
    if (h != nullptr && elf_entry_defined(&h->elf)) {
      sym_sec = h->elf.base.def_section;
      value = h->elf.base.def_value;
    }
  }
  if (sym_sec == nullptr) {
    _kam_report_error("%pB: undefined symbol on R_PPC64_TOCSAVE relocation", ibfd);
    kam_set_error(KAM_E_BAD_VALUE);
    return nullptr;
  }
  const ppc_toc_save_key probe{sym_sec, value + static_cast<kam_vma>(rel->r_addend)};
  if (!insert) {
    void* found = htab->toc_save_table != nullptr ? probe_table_lookup(htab->toc_save_table, &probe)
                                                  : nullptr;
    return static_cast<ppc_toc_save_key*>(found);
  }
  void** slot = probe_table_locate(htab->toc_save_table, &probe, PROBE_MAY_ADD);
  if (slot == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  if (*slot == nullptr) {
    auto* key = static_cast<ppc_toc_save_key*>(kam_obj_alloc(ibfd, sizeof(ppc_toc_save_key)));
    if (key == nullptr) return nullptr;
    *key = probe;
    *slot = key;
  }
  return static_cast<ppc_toc_save_key*>(*slot);
}

namespace {

// Notes the 64-bit address word REL of SEC as a packed relative
// relocation when the relocation step gives it a RELATIVE record: a word
// against a symbol the output resolves to an address within itself.
bool note_relr_candidate(stub_pass& ps, kam* ibfd, asection* sec, const Elf_Internal_Rela& rel,
                         Elf_Internal_Sym*& locals, bool& locals_read) {
  kam_link_info* info = ps.info;
  ppc_link_hash_table* htab = ps.htab;
  elf_object_record* o = elf_object_of(ibfd);
  // (The scan of SEC holds IBFD's symbol counts.)
  const uint64_t nlocal = ps.local_count;
  const uint64_t nsyms = ps.symbol_count;
  const uint64_t si = rel.r_info >> 32;
  const bool word = static_cast<uint32_t>(rel.r_info) == R_PPC64_ADDR64 && !is_opd(sec);
  if (si == 0) {
    // No symbol: the addend is an address in the output.
  } else if (si < nlocal) {
    if (!locals_read) {
      locals = local_symbols(ibfd);
      locals_read = true;
    }
    if (locals == nullptr) return false;
    const Elf_Internal_Sym& s = locals[si];
    // Absolute values are not moved; undefined locals get no record.
    if (s.st_shndx == 0 || s.st_shndx == SHN_ABS) return true;
    if (word && (s.st_info & 0xf) == STT_GNU_IFUNC) return true;
    asection* ss = s.st_shndx < SHN_LORESERVE_INT ? kam_elf_section_by_index(ibfd, s.st_shndx)
                                                  : nullptr;
    if (ss == nullptr || ss->output_section == nullptr) return true;
  } else {
    if (o->sym_hashes == nullptr || si >= nsyms) return true;
    ppc_link_hash_entry* h = follow(ppc64_entry_of(o->sym_hashes[si - nlocal]));
    if (h == nullptr) return true;
    elf_link_hash_entry* eh = &h->elf;
    const bool defined = eh->base.type == link_sym_defined || eh->base.type == link_sym_weak_defined;
    asection* ds = defined ? eh->base.def_section : nullptr;
    if ((ds == nullptr || ds->output_section == nullptr) && !eh->base.linker_defined) return true;
    if (word && (eh->sym_type == STT_GNU_IFUNC ||
                 (ds != nullptr && kam_is_abs_section(ds) && !eh->base.rel_from_abs) ||
                 !ppc64_refs_resolve_locally(info, eh, false)))
      return true;
    // The relocation step leaves preemptible words and those of globals
    // without dynamic relocations to the loader or to nobody.
    if (eh->dyn_reloc_list == nullptr) return true;
  }
  const kam_vma off = _kam_elf_output_offset_of(info->output, info, sec, rel.r_offset);
  if (off == ~kam_vma{0} || off == ~kam_vma{1}) return true;
  if (!ppc64_relr_add_site(htab, sec, off)) {
    htab->stub_error = 1;
    return false;
  }
  return true;
}

// What a branch that needs a stub asks of it.
struct stub_want {
  ppc64_stub_group* group;
  ppc_link_hash_entry* symbol;  // the entry the stub is keyed on, or NULL
  asection* sym_sec;
  asection* code_sec;
  kam_vma code_value;
  kam_vma sym_value;
  ppc64_plt_entry* plt;
  ppc_stub_type type;
  uint8_t symbol_type;
  uint8_t symbol_other;
};

// The stub of branch REL (of kind R_TYPE) that W describes, found by its
// key or made, with the branch's needs merged in; NULL on failure.  Out of
// line: most branches need no stub.
[[gnu::noinline]] ppc_stub_hash_entry* find_or_make_stub(stub_pass& ps, kam* ibfd,
                                                         const stub_want& w,
                                                         const Elf_Internal_Rela& rel,
                                                         uint32_t r_type) {
  ppc_link_hash_table* htab = ps.htab;
  ppc64_stub_group* group = w.group;
  ppc_link_hash_entry* key_h = w.symbol;
  asection* sym_sec = w.sym_sec;
  const char* key_name = key_h != nullptr ? key_h->elf.base.root.string : nullptr;
  const size_t key_name_length = key_name != nullptr ? strlen(key_name) : 0;
  const size_t room = stub_key_room(key_h, key_name_length);
  if (ps.key.size() < room) ps.key.resize(std::max(room, 2 * ps.key.size()));
  char* name = ps.key.data();
  // The prefix, and its hash, stay in the buffer from one stub of a group
  // to the next: the rest of the key is put down and hashed after it.
  if (ps.key_link != group->link_section) {
    put_stub_key_prefix(name, group->link_section);
    uint64_t h = 0;
    for (size_t i = 0; i < stub_key_prefix_length; i++)
      h = kam_hash_add(h, static_cast<unsigned char>(name[i]));
    ps.key_link = group->link_section;
    ps.key_prefix_hash = h;
  }
  const char* end = put_stub_key_tail(name + stub_key_prefix_length, sym_sec, key_h, key_name,
                                      key_name_length, rel.r_info, rel.r_addend);
  const size_t name_length = static_cast<size_t>(end - name);
  uint64_t hash_so_far = ps.key_prefix_hash;
  for (const char* c = name + stub_key_prefix_length; c != end; c++)
    hash_so_far = kam_hash_add(hash_so_far, static_cast<unsigned char>(*c));
  const uint64_t name_hash = kam_hash_end(hash_so_far, name_length);
  // The stub section of the group is made before its first stub, so
  // that a failure leaves no stub without one.
  if (group->stub_section == nullptr &&
      kam_hash_find_hashed(&htab->stub_table, name, name_hash, name_length, false, false) ==
          nullptr) {
    const char* ln = group->link_section->name;
    const size_t len = strlen(ln);
    auto* sname = static_cast<char*>(kam_obj_alloc(htab->params->stub_object, len + 6));
    if (sname != nullptr) {
      memcpy(sname, ln, len);
      memcpy(sname + len, ".stub", 6);
      group->stub_section = htab->params->add_stub_section(sname, group->link_section);
    }
    if (group->stub_section == nullptr) return nullptr;
  }
  // One lookup finds the stub or makes it (the key is copied).
  const uint32_t count_before = htab->stub_table.entry_count;
  auto* stub = reinterpret_cast<ppc_stub_hash_entry*>(
      kam_hash_find_hashed(&htab->stub_table, name, name_hash, name_length, true, true));
  if (stub == nullptr) {
    _kam_report_error("%pB: cannot create stub entry %s", ibfd, name);
    return nullptr;
  }
  if (htab->stub_table.entry_count != count_before) {
    stub->group = w.group;
    stub->stub_offset = 0;
    stub->type = w.type;
    if (w.type.main_kind == ppc_stub_plt_call) {
      stub->target_section = w.sym_sec;
      stub->target_value = w.sym_value;
    } else {
      stub->target_section = w.code_sec;
      stub->target_value = w.code_value;
    }
    stub->symbol = key_h;
    // Which symbols are dynamic is settled before stubs are planned: it is
    // read here, where the symbol's record is at hand, and not again by
    // every sizing pass.
    stub->dynamic_plt = key_h != nullptr && key_h->elf.dynsym_index != -1;
    if (key_h != nullptr) key_h->marks().has_stub = 1;
    stub->plt_entry = w.plt;
    stub->symbol_type = w.symbol_type;
    stub->symbol_other = w.symbol_other;
    if (key_h != nullptr && elf_entry_defined(&key_h->elf)) htab->global_stub_count++;
  } else if (stub->type.main_kind != ppc_stub_save_res && !merge_stub(htab, stub, w.type, r_type)) {
    return nullptr;
  }
  return stub;
}

// Finds, a few places ahead of the scan, the relocations of a section the
// scan works on: its branches, with relative relocations packed its
// address words, and any of a kind past the last (which the scan refuses).
// The others, most of a code section's, are passed over with one look at
// their kind.  The link entry of each one found is asked for then (the
// input's entries were asked for when the walk came to it), and the
// defining section once the entry has had time to come.
class scan_scout {
 public:
  // (FIRST_GLOBAL and GLOBAL_END: the symbol index of IR's first global
  // entry and the number of its symbols.)
  [[gnu::always_inline]] scan_scout(const elf_object_record* ir, uint64_t first_global,
                                    uint64_t global_end, const Elf_Internal_Rela* r, uint64_t n,
                                    bool packing)
      : relocs_(r), count_(n), hashes_(ir->bad_symtab ? nullptr : ir->sym_hashes),
        first_global_(first_global), global_end_(global_end),
        low_kinds_(branch_kinds | (packing ? word_kinds : 0)) {}

  // The next relocation to work on, in order; false past the last.
  [[gnu::always_inline]] bool next(uint64_t* k) {
    while (!found_.full() && at_ < count_) {
      if (wanted(static_cast<uint32_t>(relocs_[at_].r_info))) {
        ask_entry(at_);
        found_.put(at_);
      }
      at_++;
    }
    if (found_.empty()) return false;
    *k = found_.take();
    // The section of the next but one is asked for too: one step ahead
    // is too little for a section record of another file.  (The next one
    // was asked for a step ago, but for the first of a section's.)
    if (!found_.empty()) ask_section(found_.oldest());
    if (found_.waiting() > 1) ask_section(found_.at(1));
    return true;
  }

 private:
  static_assert(R_PPC64_REL24 == 10 && R_PPC64_REL14_BRNTAKEN == 13);
  static_assert(R_PPC64_ADDR64 < 64 && R_PPC64_TOC < 64);
  static constexpr uint64_t branch_kinds = uint64_t{0xf} << R_PPC64_REL24;
  static constexpr uint64_t word_kinds =
      (uint64_t{1} << R_PPC64_ADDR64) | (uint64_t{1} << R_PPC64_TOC);

  [[gnu::always_inline]] bool wanted(uint32_t r) const {
    if (r < 64) return (low_kinds_ >> r) & 1;
    return r == R_PPC64_REL24_NOTOC || r == R_PPC64_REL24_P9NOTOC || r > R_PPC64_GNU_VTENTRY;
  }

  [[gnu::always_inline]] const kam_link_hash_entry* entry_of(uint64_t k) const {
    if (hashes_ == nullptr) return nullptr;
    const uint64_t si = relocs_[k].r_info >> 32;
    if (si < first_global_ || si >= global_end_) return nullptr;
    return hashes_[si - first_global_];
  }

  [[gnu::always_inline]] void ask_entry(uint64_t k) const {
    if (const kam_link_hash_entry* h = entry_of(k)) ppc64_prefetch_whole_entry(h);
  }

  [[gnu::always_inline]] void ask_section(uint64_t k) const {
    if (const kam_link_hash_entry* h = entry_of(k)) ppc64_prefetch_defining_section(h);
  }

  const Elf_Internal_Rela* relocs_;
  uint64_t count_;
  kam_link_hash_entry** hashes_;  // the input's global entries, or NULL
  uint64_t first_global_;         // symbol index of hashes_[0]
  uint64_t global_end_;           // symbol index past the last entry
  uint64_t low_kinds_;            // the kinds below 64 worked on, as bits
  uint64_t at_ = 0;               // the next relocation to look at
  lookahead_queue<uint64_t, 4> found_;
};

// Finds the branches of one input section that need stubs and records the
// stubs.
bool scan_section(stub_pass& ps, kam* ibfd, asection* sec, Elf_Internal_Sym*& locals,
                  bool& locals_read) {
  kam_link_info* info = ps.info;
  ppc_link_hash_table* htab = ps.htab;
  // Branches are looked at in grouped code; 64-bit address words anywhere
  // when relative relocations are packed.
  ppc64_stub_group* group = (sec->flags & KAM_SEC_CODE) != 0 ? group_of(htab, sec) : nullptr;
  const bool packing = htab->elf.relr_section != nullptr && sec->alignment_power >= 3;
  if (group == nullptr && !packing) return true;
  // (Most sections' relocations are held in memory since the scan.)
  const auto* es = static_cast<const elf_section_record*>(sec->format_data);
  Elf_Internal_Rela* relocs =
      es != nullptr && es->relocs != nullptr
          ? es->relocs
          : _kam_elf_load_relocs_with_info(ibfd, info, sec, nullptr, nullptr, info->keep_memory);
  if (relocs == nullptr) return false;
  elf_object_record* o = elf_object_of(ibfd);
  if (ps.counts_of != ibfd) {
    ps.counts_of = ibfd;
    ps.local_count = o->symtab_hdr.sh_info;
    ps.symbol_count =
        o->symtab_hdr.sh_entsize != 0 ? o->symtab_hdr.sh_size / o->symtab_hdr.sh_entsize : 0;
  }
  const uint64_t nlocal = ps.local_count;
  const uint64_t nsyms = ps.symbol_count;
  bool ok = true;
  scan_scout scout(o, nlocal, nsyms, relocs, sec->reloc_count, packing);
  for (uint64_t k = 0; ok && scout.next(&k);) {
    const Elf_Internal_Rela& rel = relocs[k];
    const uint32_t r_type = static_cast<uint32_t>(rel.r_info);
    if (r_type > R_PPC64_GNU_VTENTRY) {  // past the last kind
      kam_set_error(KAM_E_BAD_VALUE);
      ok = false;
      break;
    }
    if (!is_branch_reloc(r_type)) {
      if (packing && (r_type == R_PPC64_ADDR64 || r_type == R_PPC64_TOC) &&
          (rel.r_offset & 7) == 0 && !note_relr_candidate(ps, ibfd, sec, rel, locals, locals_read))
        ok = false;
      continue;
    }
    if (group == nullptr) continue;
    const uint64_t si = rel.r_info >> 32;
    ppc_link_hash_entry* h = nullptr;
    asection* sym_sec = nullptr;
    kam_vma sym_value = 0;
    unsigned other = 0;
    unsigned type = 0;
    if (si < nlocal) {
      if (!locals_read) {
        locals = local_symbols(ibfd);
        locals_read = true;
        if (locals == nullptr) {
          ok = false;
          break;
        }
      }
      const Elf_Internal_Sym& s = locals[si];
      other = s.st_other;
      type = s.st_info & 0xf;
      sym_value = s.st_value;
      if (s.st_shndx == SHN_ABS)
        sym_sec = kam_abs_section();
      else if (s.st_shndx != 0 && s.st_shndx < SHN_LORESERVE_INT)
        sym_sec = kam_elf_section_by_index(ibfd, s.st_shndx);
    } else {
      if (o->sym_hashes == nullptr || si >= nsyms) continue;
      h = follow(ppc64_entry_of(o->sym_hashes[si - nlocal]));
      if (h == nullptr) continue;
      const unsigned state = h->elf.base.type;
      if (state == link_sym_undefined || state == link_sym_weak_undefined) {
        ppc_link_hash_entry* p = follow(h->partner());
        if (h->elf.base.root.string[0] == '.' && p != nullptr && elf_entry_defined(&p->elf)) {
          sym_sec = p->elf.base.def_section;
          sym_value = p->elf.base.def_value;
        }
      } else if (state == link_sym_defined || state == link_sym_weak_defined) {
        sym_sec = h->elf.base.def_section;
        sym_value = h->elf.base.def_value;
      } else {
        kam_set_error(KAM_E_BAD_VALUE);
        ok = false;
        break;
      }
      other = h->elf.sym_other;
      type = h->elf.sym_type;
    }
    // A symbol of a discarded section is reported or moved to the kept
    // copy when the section is relocated: no stub reaches it.
    if (sym_sec != nullptr && !kam_is_abs_section(sym_sec) && sym_sec->output_section != nullptr &&
        kam_is_abs_section(sym_sec->output_section) &&
        sym_sec->section_state.info_kind != KAM_SEC_INFO_MERGE &&
        sym_sec->section_state.info_kind != KAM_SEC_INFO_JUST_SYMS)
      sym_sec = nullptr;
    // The code the branch reaches.
    asection* code_sec = sym_sec;
    kam_vma code_value = 0;
    kam_vma dest = 0;
    kam_vma entry_off = 0;
    if (sym_sec != nullptr && sym_sec->output_section != nullptr) {
      code_value = sym_value + static_cast<kam_vma>(rel.r_addend);
      dest = code_value + section_address(sym_sec);
      entry_off = local_entry_offset(other);
      if (is_opd(sym_sec)) {
        asection* cs = nullptr;
        kam_vma coff = 0;
        if (ppc64_elf_read_opd_entry(sym_sec, code_value, &cs, &coff, false) != ~kam_vma{0} &&
            cs != nullptr) {
          code_sec = cs;
          code_value = coff;
          dest = coff + section_address(cs);
        }
      }
    }
    // The entry the stub is keyed on: a code entry's descriptor.
    ppc_link_hash_entry* key_h = h;
    if (h != nullptr) {
      ppc_link_hash_entry* p = follow(h->partner());
      if (p != nullptr && p->marks().is_descriptor) key_h = p;
    }
    ppc64_plt_entry* plt = nullptr;
    if (h != nullptr)
      plt = plt_with_addend(plt_list_of(key_h), rel.r_addend);
    else
      plt = plt_with_addend(local_plt_of(ibfd, si), rel.r_addend);
    unsigned n = ppc_stub_none;
    const bool b14 = r_type == R_PPC64_REL14 || r_type == R_PPC64_REL14_BRTAKEN ||
                     r_type == R_PPC64_REL14_BRNTAKEN;
    if (plt != nullptr) {
      n = ppc_stub_plt_call;
    } else if (code_sec != nullptr && code_sec->output_section != nullptr) {
      if (out_of_reach(section_address(sec) + rel.r_offset, dest, b14, entry_off))
        n = ppc_stub_long_branch;
    }
    ppc_stub_type t{static_cast<uint8_t>(n), ppc_stub_toc, 0};
    const unsigned field = other >> 5;
    const bool has_code = code_sec != nullptr && code_sec->output_section != nullptr;
    if (r_type == R_PPC64_REL24_NOTOC || r_type == R_PPC64_REL24_P9NOTOC) {
      const int32_t p10 = htab->params->power10_stubs;
      t.sub_kind = (p10 == 0 || (r_type == R_PPC64_REL24_P9NOTOC && p10 != 1)) ? ppc_stub_p9notoc
                                                                           : ppc_stub_notoc;
      if (n == ppc_stub_none && has_code && field > 1) t.main_kind = ppc_stub_long_branch;
    } else if (n != ppc_stub_plt_call) {
      // The TOC groups are compared first: with one group the target's
      // file records need not be looked at.
      if ((has_code && !kam_is_abs_section(code_sec) &&
           toc_offset_of(htab, code_sec) != toc_offset_of(htab, sec) &&
           (section_bit(code_sec, ppc64_section_bit::has_toc_reloc) ||
            section_bit(code_sec, ppc64_section_bit::calls_toc_adjusting))) ||
          (has_code && field == 1))
        t = ppc_stub_type{ppc_stub_long_branch, ppc_stub_toc, 1};
    }
    if (t.main_kind == ppc_stub_none) {
      // In reach for now: the distance alone decided it.
      if (ps.recording && has_code) {
        if (rel.r_offset > UINT32_MAX) {
          ps.incremental = false;
        } else {
          ps.checks.push_back(reach_check{sec, code_sec, code_value,
                                          static_cast<uint32_t>(rel.r_offset),
                                          static_cast<uint8_t>(entry_off), b14, false});
        }
      }
      continue;
    }
    if (t.main_kind == ppc_stub_plt_call && t.sub_kind == ppc_stub_toc) {
      if (!htab->uses_opd && htab->params->plt_localentry != 0 && ppc64_elf_abiv2_function_symbol(key_h)) {
        htab->localentry0_plt_calls = 1;
      } else if (k + 1 < sec->reloc_count &&
                 static_cast<uint32_t>(relocs[k + 1].r_info) == R_PPC64_TOCSAVE &&
                 relocs[k + 1].r_offset == rel.r_offset + 4) {
        if (!locals_read) {
          locals = local_symbols(ibfd);
          locals_read = true;
        }
        if (ppc64_elf_find_toc_save(htab, true, &locals, &relocs[k + 1], ibfd) == nullptr) {
          ok = false;
          break;
        }
      } else {
        t.r2save = 1;
      }
    }
    // A later pass finds the stub of an earlier one on the symbol.
    const bool cacheable = stub_cacheable(key_h, rel.r_addend);
    ps.stubs_touched = true;
    if (cacheable) {
      if (ppc_stub_hash_entry* stub = cached_stub(key_h, group)) {
        if (stub->type.main_kind != ppc_stub_save_res && !merge_stub(htab, stub, t, r_type)) {
          ok = false;
          break;
        }
        continue;
      }
    }
    const stub_want want{group, key_h, sym_sec, code_sec, code_value, sym_value, plt, t,
                         static_cast<uint8_t>(type), static_cast<uint8_t>(other)};
    ppc_stub_hash_entry* stub = find_or_make_stub(ps, ibfd, want, rel, r_type);
    if (stub == nullptr) {
      ok = false;
      break;
    }
    if (cacheable) key_h->u.stub_cache = stub;
  }
  if (es == nullptr || relocs != es->relocs) _kam_elf_free_relocs(sec, relocs);
  return ok;
}

// Notes M, just given a group, as the last grouped section of its input
// when it comes after the one noted so far (an input's sections are listed
// in the order of their numbers).
void note_grouped(stub_pass& ps, asection* m) {
  const uint32_t owner = m->owner->id;
  if (owner >= ps.last_grouped.size())
    ps.last_grouped.resize(std::max<size_t>(owner + 1, 2 * ps.last_grouped.size()));
  asection*& last = ps.last_grouped[owner];
  if (last == nullptr || last->index < m->index) last = m;
}

// Groups the code input sections of each output section (the lists built
// while noting input sections run from the highest address down).
bool group_sections(stub_pass& ps) {
  kam_link_info* info = ps.info;
  ppc_link_hash_table* htab = ps.htab;
  const int64_t s = htab->params->stub_group_size;
  const bool before_only = s < 0;
  const uint64_t abs_s = s < 0 ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
  const uint64_t g = abs_s == 1 ? (s == 1 ? 0x1c00000 : 0x1e00000) : abs_s;
  for (asection* os = info->output->sections; os != nullptr; os = os->next) {
    if (os->id >= htab->section_info_count) continue;
    asection* tail = htab->section_info[os->id].u.list_next;
    htab->section_info[os->id].u.list_next = nullptr;
    while (tail != nullptr) {
      uint64_t limit = has_14bit_branch(tail) ? g >> 10 : g;
      const bool big = tail->size > limit;
      if (abs_s != 1 && big)
        _kam_report_error("%pB section %pA exceeds stub group size", tail->owner, tail);
      const uint64_t toc = toc_offset_of(htab, tail);
      const kam_vma end = section_address(tail) + tail->size;
      // The group is made first, so that each member's list link is read
      // and replaced by its group in one visit.
      auto* group =
          static_cast<ppc64_stub_group*>(kam_obj_alloc_zeroed(tail->owner, sizeof(ppc64_stub_group)));
      if (group == nullptr) return false;
      group->next = htab->stub_groups;
      htab->stub_groups = group;
      asection* curr = tail;
      asection* prev;
      for (;;) {
        ppc64_section_group_info& ci = htab->section_info[curr->id];
        prev = ci.u.list_next;
        ci.u.group = group;
        note_grouped(ps, curr);
        if (prev == nullptr) break;
        if (has_14bit_branch(prev) && limit > (g >> 10)) limit = g >> 10;
        if (end - section_address(prev) >= limit || toc_offset_of(htab, prev) != toc) break;
        curr = prev;
      }
      group->link_section = curr;
      tail = prev;
      if (!before_only && !big) {
        const kam_vma link_start = section_address(curr);
        while (tail != nullptr) {
          if (has_14bit_branch(tail) && limit > (g >> 10)) limit = g >> 10;
          if (link_start - section_address(tail) >= limit || toc_offset_of(htab, tail) != toc) break;
          asection* next = htab->section_info[tail->id].u.list_next;
          htab->section_info[tail->id].u.group = group;
          note_grouped(ps, tail);
          tail = next;
        }
      }
    }
  }
  return true;
}

// A later pass of an incremental planning: only the sections with a branch
// that the new layout put out of reach are scanned again, in the order the
// first pass scanned them (the stubs are made in the same order as by a
// scan of everything: the other branches would only find the stubs they
// found before, or none).
bool stub_pass_rescan(stub_pass& ps) {
  ps.recording = false;
  asection* last = nullptr;
  kam* locals_owner = nullptr;
  Elf_Internal_Sym* locals = nullptr;
  bool locals_read = false;
  const bool ok = ps.checks.for_each([&](reach_check& c) {
    if (c.done) return true;
    const kam_vma dest = c.code_value + section_address(c.code_sec);
    if (!out_of_reach(section_address(c.sec) + c.offset, dest, c.b14, c.entry_off)) return true;
    c.done = true;
    if (c.sec == last) return true;
    last = c.sec;
    kam* ibfd = c.sec->owner;
    if (ibfd != locals_owner) {
      free(locals);
      locals = nullptr;
      locals_read = false;
      locals_owner = ibfd;
    }
    return scan_section(ps, ibfd, c.sec, locals, locals_read);
  });
  free(locals);
  return ok;
}

bool stub_pass_scan(stub_pass& ps) {
  kam_link_info* info = ps.info;
  ppc_link_hash_table* htab = ps.htab;
  ps.stubs_touched = false;
  if (ps.incremental && htab->stub_iteration > 1) return stub_pass_rescan(ps);
  // Relative relocations are noted afresh in every pass: then every pass
  // scans everything.
  ps.recording = htab->stub_iteration == 1 && htab->elf.relr_section == nullptr;
  ps.incremental = ps.recording;
  for (kam* ibfd = info->inputs; ibfd != nullptr; ibfd = static_cast<kam*>(ibfd->link_data)) {
    if (!ppc64_is_elf_file(ibfd) || ibfd == htab->params->stub_object) continue;
    // Loaded sections with relocations: code, and with relative
    // relocations packed, data too.  Without those, only the branches of
    // grouped code are looked at: an input none of whose sections is in a
    // group is passed over, and the others are walked up to their last
    // grouped section.
    const bool data_too = htab->elf.relr_section != nullptr;
    const asection* last = nullptr;
    if (!data_too) {
      last = ibfd->id < ps.last_grouped.size() ? ps.last_grouped[ibfd->id] : nullptr;
      if (last == nullptr) continue;
    }
    elf_object_record* o = elf_object_of(ibfd);
    if (o->symtab_hdr.sh_size == 0) continue;
    Elf_Internal_Sym* locals = nullptr;
    bool locals_read = false;
    ppc64_prefetch_globals(o);
    auto may_scan = [data_too](const asection* s) {
      constexpr flagword want = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_RELOC;
      return (s->flags & want) == want && s->reloc_count != 0 &&
             (data_too || (s->flags & KAM_SEC_CODE) != 0);
    };
    // The ELF record of the next section is asked for only when that
    // section may be scanned (most sections are not).
    bool scan = ibfd->sections != nullptr && may_scan(ibfd->sections);
    for (asection* sec = ibfd->sections; sec != nullptr; sec = sec->next) {
      const bool at_end = sec == last;
      const bool scan_next = !at_end && sec->next != nullptr && may_scan(sec->next);
      if (scan_next) elf_prefetch_section_record(sec->next);
      if (scan && sec->output_section != nullptr && sec->output_section->owner == info->output &&
          !scan_section(ps, ibfd, sec, locals, locals_read)) {
        free(locals);
        return false;
      }
      if (at_end) break;
      scan = scan_next;
    }
    free(locals);
  }
  return true;
}


// With register saving for __tls_get_addr_desc and only __tls_get_addr
// defined, the wrapper that saves the registers goes at the start of the
// stub section of __tls_get_addr's group, and defines the desc entry.
bool plan_tls_desc_wrapper(kam_link_info* info, ppc_link_hash_table* htab) {
  htab->tls_desc_group = nullptr;
  ppc_link_hash_entry* desc = htab->tls_get_addr_desc_fd;
  ppc_link_hash_entry* fd = htab->tls_get_addr_fd;
  if (htab->params->no_tls_get_addr_regsave != 0 || desc == nullptr || fd == nullptr) return true;
  if (desc->elf.base.type != link_sym_undefined && desc->elf.base.type != link_sym_weak_undefined)
    return true;
  if (!elf_entry_defined(&fd->elf)) return true;
  asection* s = fd->elf.base.def_section;
  if (s == nullptr || s->output_section == nullptr) return true;
  if (is_opd(s)) {
    asection* code = nullptr;
    if (ppc64_elf_read_opd_entry(s, fd->elf.base.def_value, &code, nullptr, false) == ~kam_vma{0} ||
        code == nullptr)
      return true;
    s = code;
  }
  ppc64_stub_group* group = group_of(htab, s);
  if (group == nullptr) return true;
  htab->tls_desc_group = group;
  if (group->stub_section == nullptr) {
    group->stub_section = htab->params->add_stub_section(".tga_desc.stub", group->link_section);
    if (group->stub_section == nullptr) return false;
  }
  kam_link_hash_entry* h = &desc->elf.base;
  h->type = link_sym_defined;
  h->def_section = group->stub_section;
  h->def_value = 0;
  desc->elf.sym_type = STT_FUNC;
  desc->elf.def_in_regular = 1;
  desc->elf.sym_other = (desc->elf.sym_other & ~3u) | 2;  // hidden
  elf_link_hide_symbol(info, &desc->elf, true);
  return true;
}

sizing_inputs sizing_inputs_of(const stub_pass& ps) {
  const stub_code_frame& f = ps.frame;
  sizing_inputs in;
  in.plt_from_toc = f.plt - f.toc_base;
  in.iplt_from_toc = f.iplt - f.toc_base;
  in.local_plt_from_toc = f.local_plt - f.toc_base;
  in.sfpr_size = ps.htab->sfpr != nullptr ? ps.htab->sfpr->size : 0;
  in.dynamic = f.dynamic;
  in.valid = true;
  return in;
}

// Sizes the stubs of a pass (their sections were emptied for it), or
// finds that the last walk's sizes hold: every stub was sized as a plain
// PLT call, the scan of this pass found no stub, and what that sizing
// depends on stayed.  A large shared library's stubs are mostly all plain
// PLT calls, and the pass after the first, which moved the sections
// apart, would only size them all the same again.
void size_stubs(stub_pass& ps) {
  ppc_link_hash_table* htab = ps.htab;
  const sizing_inputs inputs = sizing_inputs_of(ps);
  const sizing_inputs& last = ps.last_inputs;
  const uint8_t used = ps.plts_used;
  const bool same_inputs =
      last.valid && inputs.dynamic == last.dynamic && inputs.sfpr_size == last.sfpr_size &&
      ((used & plt_used) == 0 || inputs.plt_from_toc == last.plt_from_toc) &&
      ((used & iplt_used) == 0 || inputs.iplt_from_toc == last.iplt_from_toc) &&
      ((used & local_plt_used) == 0 || inputs.local_plt_from_toc == last.local_plt_from_toc);
  const bool repeats = !ps.stubs_touched && same_inputs &&
                       ps.plain_sized == htab->stub_table.entry_count &&
                       htab->stub_iteration <= 20 && !ps.info->non_contiguous_regions;
  if (repeats) {
    size_t k = 0;
    for (ppc64_stub_group* g = htab->stub_groups; g != nullptr; g = g->next, k++)
      if (g->stub_section != nullptr) g->stub_section->size = ps.walk_sizes[k];
    htab->next_stub_id = static_cast<uint32_t>(ps.plain_sized);
    return;
  }
  ps.plain_sized = 0;
  ps.plts_used = 0;
  // A PLT call stub is sized from its PLT entry's slot, which lies apart
  // from the stub: it is asked for before the stub's turn.
  kam_hash_walk_peeking(
      &htab->stub_table, [&ps](kam_hash_entry* he) { return ppc_size_one_stub(he, &ps); },
      [](const kam_hash_entry* he) {
        const auto* stub = reinterpret_cast<const ppc_stub_hash_entry*>(he);
        if (stub->plt_entry != nullptr) __builtin_prefetch(stub->plt_entry);
      });
  ps.last_inputs = htab->stub_error ? sizing_inputs{} : inputs;
  ps.walk_sizes.clear();
  for (ppc64_stub_group* g = htab->stub_groups; g != nullptr; g = g->next)
    ps.walk_sizes.push_back(g->stub_section != nullptr ? g->stub_section->size : 0);
}

}  // namespace

uint64_t ppc64_elf_stub_r2_delta(kam_link_info* info, const ppc_stub_hash_entry* stub) {
  ppc_link_hash_table* htab = table_of(info);
  uint64_t r = toc_offset_of(htab, stub->target_section);
  if (r == 0) {
    if (!htab->uses_opd) return 0;
    const ppc_link_hash_entry* h = stub->symbol;
    asection* s = h != nullptr ? h->elf.base.def_section : nullptr;
    if (h == nullptr || s == nullptr || !kam_is_opd_named(s) || s->reloc_count != 0 ||
        s->contents == nullptr || h->elf.base.def_value + 16 > s->size) {
      if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
        info->callbacks->print_error("%P: cannot find opd entry toc for `%pT'\n",
                                     h != nullptr ? h->elf.base.root.string : "<local sym>");
      kam_set_error(KAM_E_BAD_VALUE);
      return ~uint64_t{0};
    }
    r = s->owner->target->data_load64(s->contents + h->elf.base.def_value + 8) - toc_base(info);
  }
  return r - toc_offset_of(htab, stub->group->link_section);
}

bool ppc64_elf_plan_stubs(kam_link_info* info) {
  ppc_link_hash_table* htab = table_of(info);
  if (htab == nullptr || htab->params == nullptr || htab->section_info == nullptr) return false;
  ppc64_link_options* p = htab->params;
  if (p->power10_stubs == -1 && !htab->has_power10_code) p->power10_stubs = 0;
  if (p->plt_thread_safe == -1 && kam_link_dll(info)) p->plt_thread_safe = 1;
  if (!htab->uses_opd) {
    p->plt_thread_safe = 0;
  } else if (p->plt_thread_safe == -1) {
    p->plt_thread_safe = 0;
    for (const char* n : thread_start_names) {
      kam_link_hash_entry* h = kam_link_symbol_find(&htab->elf.base, n, false, false, true);
      if (h != nullptr && elf_entry_of(h)->ref_regular) {
        p->plt_thread_safe = 1;
        break;
      }
    }
  }
  stub_pass ps;
  ps.info = info;
  ps.htab = htab;
  if (!group_sections(ps)) return false;
  if (!plan_tls_desc_wrapper(info, htab)) return false;
  for (;;) {
    htab->stub_iteration++;
    htab->relr_count = 0;
    if (!stub_pass_scan(ps)) return false;
    for (ppc64_stub_group* g = htab->stub_groups; g != nullptr; g = g->next) {
      g->needs_save_res = 0;
      g->lr_restore_offset = 0;
      g->eh_size = 0;
      if (g->stub_section == nullptr) continue;
      g->stub_section->rawsize = g->stub_section->size;
      g->stub_section->size = 0;
      g->stub_section->reloc_count = 0;
      g->stub_section->flags &= ~KAM_SEC_RELOC;
    }
    if (htab->tls_desc_group != nullptr) {
      htab->tls_desc_group->eh_size = htab->uses_opd ? 37 : 36;
      htab->tls_desc_group->lr_restore_offset = 92;
      htab->tls_desc_group->stub_section->size = 96;
    }
    const kam_size_type branch_lt_before = htab->branch_lt != nullptr ? htab->branch_lt->size : 0;
    if (htab->branch_lt != nullptr) {
      htab->branch_lt->rawsize = htab->branch_lt->size;
      htab->branch_lt->size = 0;
      htab->branch_lt->reloc_count = 0;
      htab->branch_lt->flags &= ~KAM_SEC_RELOC;
    }
    if (htab->branch_lt_relocs != nullptr) htab->branch_lt_relocs->size = 0;
    asection* relr = htab->elf.relr_section;
    const kam_size_type relr_before = relr != nullptr ? relr->size : 0;
    if (relr != nullptr) {
      relr->rawsize = relr->size;
      relr->size = 0;
    }
    htab->stub_changed = 0;
    htab->next_stub_id = 0;
    ps.frame = code_frame_of(info, htab);
    size_stubs(ps);
    if (htab->stub_error) return false;
    for (ppc64_stub_group* g = htab->stub_groups; g != nullptr; g = g->next) {
      if (g->stub_section == nullptr) continue;
      if (g->needs_save_res && htab->sfpr != nullptr) g->stub_section->size += htab->sfpr->size;
      if (p->plt_align != 0) {
        const uint64_t unit = uint64_t{1} << (p->plt_align < 0 ? -p->plt_align : p->plt_align);
        g->stub_section->size = (g->stub_section->size + unit - 1) & ~(unit - 1);
      }
    }
    // The unwind information of the stubs and .glink, when the output has
    // unwind information from its inputs at all.
    bool eh_settled = true;
    if (asection* eh = htab->glink_eh_frame) {
      const asection* eos = eh->output_section;
      if (eos != nullptr && !kam_is_abs_section(eos) && eos->size > 8) {
        eh->rawsize = eh->size;
        // Padded to the output's alignment, up to a page: an input aligned
        // beyond that (damage) is refused by the frame edit.
        uint64_t align = uint64_t{1} << std::min(eos->alignment_power, 62u);
        if (info->max_page_size != 0 && align > info->max_page_size) align = info->max_page_size;
        eh->size = ppc64_stub_unwind_size(htab, align);
        // Like the stub sections, the frames stop shrinking after pass 20
        // (the last FDE takes the spare bytes), so that sizing ends.
        if (htab->stub_iteration > 20 && eh->size < eh->rawsize) eh->size = eh->rawsize;
        eh_settled = eh->size == eh->rawsize;
      }
    }
    if (!ppc64_elf_size_relr(info, htab)) return false;

    const bool late = htab->stub_iteration > 20;
    bool settled = (!htab->stub_changed || late) && eh_settled;
    for (ppc64_stub_group* g = htab->stub_groups; g != nullptr; g = g->next) {
      asection* s = g->stub_section;
      if (s == nullptr) continue;
      if (!(s->size == s->rawsize || (s->size < s->rawsize && late))) settled = false;
    }
    if (htab->branch_lt != nullptr && !(htab->branch_lt->size == branch_lt_before ||
                                        (htab->branch_lt->size < branch_lt_before && late)))
      settled = false;
    if (relr != nullptr && !(relr->size == relr_before || (relr->size < relr_before && late)))
      settled = false;
    if (htab->tls_desc_group != nullptr && htab->stub_iteration == 1) settled = false;
    if (settled) break;
    if (late) {
      for (ppc64_stub_group* g = htab->stub_groups; g != nullptr; g = g->next)
        if (g->stub_section != nullptr && g->stub_section->size < g->stub_section->rawsize)
          g->stub_section->size = g->stub_section->rawsize;
      if (htab->branch_lt != nullptr && htab->branch_lt->size < branch_lt_before)
        htab->branch_lt->size = branch_lt_before;
      if (relr != nullptr && relr->size < relr_before) relr->size = relr_before;
    }
    if (p->relayout != nullptr) p->relayout();
  }
  if (!ppc64_stub_unwind_write_frames(info, htab)) return false;
  // Linker-made sections that stayed empty leave the output.
  kam* out = info->output;
  for (asection* s : {htab->branch_lt, htab->branch_lt_relocs, htab->glink_eh_frame,
                      htab->elf.relr_section}) {
    if (s == nullptr || s->size != 0) continue;
    asection* os = s->output_section;
    if (os == nullptr || kam_is_abs_section(os) || os->size != 0 || (os->flags & KAM_SEC_KEEP) != 0)
      continue;
    bool listed = false;
    for (asection* t = out->sections; t != nullptr && !listed; t = t->next) listed = t == os;
    if (!listed) continue;
    kam_exclude_listed_section(out, os);
  }
  return true;
}

// --- Building -----------------------------------------------------------------------------

namespace {

struct build_state {
  kam_link_info* info = nullptr;
  ppc_link_hash_table* htab = nullptr;
  stub_code_frame frame;  // the sections are where they stay
  // The stub section whose state was asked for last, and that state: the
  // stubs of a group mostly come one after the other.
  asection* state_section = nullptr;
  ppc64_section_state* state = nullptr;
  std::vector<char> name;  // a stub symbol's name (the symbol table copies it)
  // The name's first part, the key's first nine bytes and the kind, stays in
  // `name` from stub to stub of a group: its length (0 while there is none)
  // and the kind it was made for.
  size_t prefix_length = 0;
  unsigned prefix_kind = 0;
  // The same first part as the names are hashed, some stubs ahead of their
  // building: the key's first nine bytes, the kind, the part's length (0
  // while there is none) and its hash so far (kam_hash_add).
  char hashed_key[9] = {};
  unsigned hashed_kind = 0;
  size_t hashed_length = 0;
  uint64_t hashed_prefix = 0;
};

// A stub met by the walk, waiting to be built, with the hash of its
// symbol's name (length 0: it defines none) and that name's bucket.
struct waiting_stub {
  ppc_stub_hash_entry* stub;
  kam_hashed_name name;
};

void print_stub_for_check(const char* heading, const ppc_stub_hash_entry* stub, uint64_t end) {
  fprintf(stderr, "%s id = %u type = %s:%s:%s\n", heading, stub->id,
          ppc64_stub_main_kind_name(stub->type.main_kind),
          ppc64_stub_sub_kind_name(stub->type.sub_kind), stub->type.r2save ? "r2save" : "");
  fprintf(stderr, "name = %s\n", stub->root.string);
  fprintf(stderr, "offset = 0x%lx:", static_cast<unsigned long>(stub->stub_offset));
  const asection* s = stub->group->stub_section;
  if (s != nullptr && s->contents != nullptr)
    for (uint64_t o = stub->stub_offset; o + 4 <= end && o + 4 <= s->rawsize; o += 4)
      fprintf(stderr, " %08x", static_cast<unsigned>(s->owner->target->data_load32(s->contents + o)));
  fputc('\n', stderr);
}

bool define_stub_symbol(kam_link_info* info, ppc_link_hash_table* htab, const char* name,
                        asection* sec, kam_vma value, const kam_hashed_name* known = nullptr) {
  kam_link_hash_entry* h =
      kam_link_symbol_find_known(&htab->elf.base, name, known, true, true, false);
  if (h == nullptr) return false;
  if (h->type != link_sym_fresh) return true;
  elf_link_hash_entry* eh = elf_entry_of(h);
  h->type = link_sym_defined;
  h->def_section = sec;
  h->def_value = value;
  h->regular_ref = 1;
  h->linker_defined = 1;
  eh->ref_regular = 1;
  eh->def_in_regular = 1;
  elf_link_hide_symbol(info, eh, true);
  return true;
}

// The records of STUB (code C, already written) under --emit-relocs.
bool emit_stub_relocs(kam_link_info* info, ppc_link_hash_table* htab,
                      const ppc_stub_hash_entry* stub, const ppc64_stub_code& c) {
  ppc64_stub_reloc recs[ppc64_stub_reloc_max];
  bool symbolic = false;
  const unsigned n =
      ppc64_stub_relocs(c, link_toc_pointer(info, htab, stub),
                        info->output->target->data_endian == KAM_ENDIAN_BIG, recs, &symbolic);
  if (n == 0) return true;
  Elf_Internal_Rela* r = ppc64_elf_stub_reloc_buffer(stub->group->stub_section, n);
  if (r == nullptr) return true;
  for (unsigned k = 0; k < n; ++k) {
    r[k].r_offset = stub->stub_offset + recs[k].offset;
    r[k].r_info = recs[k].type;
    r[k].r_addend = static_cast<int64_t>(recs[k].addend);
  }
  ppc_link_hash_entry* h = stub->symbol;
  if (symbolic && h != nullptr && elf_entry_defined(&follow(h)->elf) &&
      !ppc64_elf_stub_reloc_symbol(htab, stub, &r[n - 1], n))
    return false;
  return true;
}

// Whether STUB defines a symbol of its own when built.
bool defines_stub_symbol(const build_state& bs, const ppc_stub_hash_entry* stub) {
  return bs.htab->params->emit_stub_syms > 0 && stub->type.main_kind != ppc_stub_save_res;
}

// The name of STUB's symbol is the key's first nine bytes, the kind, then
// the key from its eighth byte on (the '.' or '_' after the group
// repeated).  Its hash and length, and its bucket in the symbol table,
// whose line is asked for: the name is looked up a few stubs later.  The
// stubs of a group come one after the other and share the first part,
// which is hashed once for them all.
kam_hashed_name hash_stub_symbol(build_state& bs, const ppc_stub_hash_entry* stub) {
  const char* key = stub->root.string;
  const unsigned kind_id = stub->type.main_kind;
  if (bs.hashed_length == 0 || bs.hashed_kind != kind_id || memcmp(bs.hashed_key, key, 9) != 0) {
    const char* kind = ppc64_stub_main_kind_name(kind_id);
    uint64_t h = 0;
    for (size_t i = 0; i < 9; i++) h = kam_hash_add(h, static_cast<unsigned char>(key[i]));
    size_t n = 0;
    for (; kind[n] != '\0'; n++) h = kam_hash_add(h, static_cast<unsigned char>(kind[n]));
    memcpy(bs.hashed_key, key, 9);
    bs.hashed_kind = kind_id;
    bs.hashed_length = 9 + n;
    bs.hashed_prefix = h;
  }
  uint64_t h = bs.hashed_prefix;
  size_t i = 8;
  for (; key[i] != '\0'; i++) h = kam_hash_add(h, static_cast<unsigned char>(key[i]));
  const size_t length = bs.hashed_length + i - 8;
  kam_hashed_name known{kam_hash_end(h, length), length};
  const kam_hash_table* t = &bs.htab->elf.base.table;
  if (t->bucket_count != 0) {
    known.slot = kam_hash_prefetch_slot(t, known.hash);
    known.slot_of = t->bucket_count;
  }
  return known;
}

// Defines the symbol of STUB (in its stub section SS), whose name hashes to
// KNOWN (hash_stub_symbol).
bool define_built_stub_symbol(build_state& bs, const ppc_stub_hash_entry* stub, asection* ss,
                              const kam_hashed_name& known) {
  const char* key = stub->root.string;
  const unsigned kind_id = stub->type.main_kind;
  if (bs.prefix_length == 0 || bs.prefix_kind != kind_id || memcmp(bs.name.data(), key, 9) != 0) {
    const char* kind = ppc64_stub_main_kind_name(kind_id);
    const size_t kind_length = strlen(kind);
    if (bs.name.size() < 9 + kind_length) bs.name.resize(2 * (9 + kind_length));
    memcpy(bs.name.data(), key, 9);
    memcpy(bs.name.data() + 9, kind, kind_length);
    bs.prefix_length = 9 + kind_length;
    bs.prefix_kind = kind_id;
  }
  const size_t length = known.length;
  if (bs.name.size() < length + 1) bs.name.resize(std::max(length + 1, 2 * bs.name.size()));
  memcpy(bs.name.data() + bs.prefix_length, key + 8, length - bs.prefix_length);
  bs.name[length] = '\0';
  return define_stub_symbol(bs.info, bs.htab, bs.name.data(), ss, stub->stub_offset, &known);
}

// Clears the alignment gap before a stub at OFFSET of SS, whose memory is
// not cleared ahead: the gap before a stub is cleared here, the rest after
// the last stub.  Nothing past ss->size is written yet, so a short gap is
// cleared as 32 bytes in one go (the stub is written over what reaches
// into it).
void clear_gap_before(asection* ss, uint64_t offset) {
  if (ss->contents != nullptr && offset > ss->size) {
    kam_byte* gap = ss->contents + ss->size;
    if (offset - ss->size <= 32 && ss->size + 32 <= ss->rawsize)
      memset(gap, 0, 32);
    else
      memset(gap, 0, offset - ss->size);
  }
}

// A PLT call to function descriptor H, defined, whose code entry is
// undefined: the code entry becomes weak, as it is never called directly.
void weaken_undefined_code_entry(ppc_link_hash_entry* h) {
  if (h == nullptr || !h->marks().is_descriptor) return;
  ppc_link_hash_entry* code = follow(h->partner());
  if (code != nullptr && code->elf.base.type == link_sym_undefined && elf_entry_defined(&h->elf))
    code->elf.base.type = link_sym_weak_undefined;
}

// Whether OFF, a linkage table slot's offset from r2, can be reached by a
// stub (a doubleword in the 32-bit range); when not, says so against NAME.
bool linkage_table_offset_fits(kam_link_info* info, ppc_link_hash_table* htab, int64_t off,
                               const char* name) {
  if ((off & 7) == 0 && static_cast<uint64_t>(off) + 0x80008000 < (uint64_t{1} << 32)) return true;
  if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
    info->callbacks->print_error("%P: linkage table error against `%pT'\n", name);
  kam_set_error(KAM_E_BAD_VALUE);
  htab->stub_error = 1;
  return false;
}

// build_one_stub for a plain PLT call stub (is_plain_plt_call), past the
// checks of the order: its words are put down as they are, with no code
// record made and no unwind information or relocations to add.
bool build_plain_plt_call(build_state* bs, const waiting_stub& ws, asection* ss) {
  ppc_link_hash_table* htab = bs->htab;
  kam_link_info* info = bs->info;
  ppc_stub_hash_entry* stub = ws.stub;
  ppc_link_hash_entry* h = stub->symbol;
  weaken_undefined_code_entry(h);
  const int64_t off = plain_plt_call_toc_off(bs->frame, stub);
  if (!linkage_table_offset_fits(info, htab, off,
                                 h != nullptr ? h->elf.base.root.string : "<local sym>"))
    return false;
  uint32_t words[plain_plt_call_words_max];
  const unsigned n = plain_plt_call_words(words, stub->type.r2save, off);
  const uint64_t end = stub->stub_offset + 4 * n;
  if (end > ss->rawsize) {
    // The stub would run past what sizing gave the section.
    htab->stub_error = 1;
    if (ss->contents != nullptr && ss->size < ss->rawsize)
      memset(ss->contents + ss->size, 0, ss->rawsize - ss->size);
    ss->size = end;
    return true;
  }
  clear_gap_before(ss, stub->stub_offset);
  if (ss->contents != nullptr) {
    kam_byte* p = ss->contents + stub->stub_offset;
    const bool swap = bs->frame.big_endian != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
    for (unsigned k = 0; k < n; k++) {
      const uint32_t w = swap ? __builtin_bswap32(words[k]) : words[k];
      memcpy(p + 4 * k, &w, 4);
    }
  }
  ss->size = end;
  if (defines_stub_symbol(*bs, stub) && !define_built_stub_symbol(*bs, stub, ss, ws.name)) {
    htab->stub_error = 1;
    return false;
  }
  return true;
}

bool build_one_stub(build_state* bs, const waiting_stub& ws) {
  ppc_link_hash_table* htab = bs->htab;
  kam_link_info* info = bs->info;
  ppc_stub_hash_entry* stub = ws.stub;
  asection* ss = stub->group->stub_section;
  ppc64_section_data* sd = ss->format_data != nullptr ? ppc64_section_of(ss) : nullptr;

  // Stubs are built in the order they were sized.
  const uint32_t expected = ++htab->next_stub_id;
  if (stub->id != expected ||
      (stub->type.main_kind != ppc_stub_save_res && stub->stub_offset < ss->size)) {
    KAM_ASSERT(false);
    if (stub->id != expected) fprintf(stderr, "Expected id %u, got %u\n", expected, stub->id);
    if (stub->stub_offset < ss->size)
      fprintf(stderr, "Expected offset >= %lx, got %lx\n", static_cast<unsigned long>(ss->size),
              static_cast<unsigned long>(stub->stub_offset));
    if (sd != nullptr && ppc64_sec_kind_of(sd) == PPC64_SEC_STUBS &&
        ppc64_section_state_of(sd).u.last_stub != nullptr)
      print_stub_for_check("Previous:", ppc64_section_state_of(sd).u.last_stub, stub->stub_offset);
    print_stub_for_check("Current:", stub, ss->rawsize);
  }
  if (sd != nullptr && ppc64_sec_kind_of(sd) == PPC64_SEC_NORMAL)
    ppc64_set_sec_kind(sd, PPC64_SEC_STUBS);
  if (sd != nullptr && ppc64_sec_kind_of(sd) == PPC64_SEC_STUBS) {
    if (bs->state_section != ss) {
      bs->state = ppc64_section_state_for(ss);
      bs->state_section = bs->state != nullptr ? ss : nullptr;
    }
    if (bs->state != nullptr) bs->state->u.last_stub = stub;
  }
  if (stub->type.main_kind >= 1 && stub->type.main_kind <= 5)
    htab->stub_counts[stub->type.main_kind - 1]++;
  if (stub->type.main_kind == ppc_stub_save_res) return true;

  if (is_plain_plt_call(bs->frame, stub)) return build_plain_plt_call(bs, ws, ss);

  const kam_vma at = section_address(ss) + stub->stub_offset;
  int64_t r = 0;
  if (stub->type.r2save && stub->type.sub_kind == ppc_stub_toc &&
      stub->type.main_kind != ppc_stub_plt_call) {
    const uint64_t d = ppc64_elf_stub_r2_delta(info, stub);
    if (d == ~uint64_t{0}) {
      htab->stub_error = 1;
      return false;
    }
    r = static_cast<int64_t>(d);
  }
  ppc64_stub_code c = code_of(bs->frame, stub, at, r);
  if (stub->type.main_kind == ppc_stub_plt_branch && stub->type.sub_kind == ppc_stub_toc) {
    auto* br = reinterpret_cast<ppc_branch_target_entry*>(
        kam_hash_find(&htab->branch_table, stub->root.string + 9, false, false));
    if (br == nullptr) {
      _kam_report_error("can't find branch stub `%s'", stub->root.string);
      htab->stub_error = 1;
      return false;
    }
    kam_vma d = stub_target_address(stub);
    if (!stub->type.r2save) d += local_entry_offset(stub->symbol_other);
    asection* blt = htab->branch_lt;
    if (blt->contents != nullptr && br->offset + 8 <= blt->size)
      info->output->target->data_store64(d, blt->contents + br->offset);
    const kam_vma slot = section_address(blt) + br->offset;
    if (br->iteration == htab->stub_iteration) {
      br->iteration = 0;
      asection* rel = htab->branch_lt_relocs;
      if (rel == nullptr && info->emit_relocs) {
        // The slot's own record in the output's relocations.
        if (Elf_Internal_Rela* r = ppc64_elf_stub_reloc_buffer(blt, 1)) {
          r->r_offset = br->offset;
          r->r_info = R_PPC64_RELATIVE;
          r->r_addend = static_cast<int64_t>(d);
        }
      }
      if (rel != nullptr && !info->pack_relative_relocs) {
        const uint64_t at_rel = uint64_t{rel->reloc_count} * 24;
        if (rel->contents != nullptr && at_rel + 24 <= rel->size) {
          kam* o = info->output;
          o->target->data_store64(slot, rel->contents + at_rel);
          o->target->data_store64(R_PPC64_RELATIVE, rel->contents + at_rel + 8);
          o->target->data_store64(d, rel->contents + at_rel + 16);
          rel->reloc_count++;
        } else {
          KAM_ASSERT(false);
        }
      }
    }
    const int64_t off = static_cast<int64_t>(slot - link_toc_pointer(info, htab, stub));
    if (!linkage_table_offset_fits(info, htab, off, stub->root.string)) return false;
    c.toc_off = off;
  }
  if (stub->type.main_kind == ppc_stub_plt_call && stub->type.sub_kind == ppc_stub_toc) {
    ppc_link_hash_entry* h = stub->symbol;
    weaken_undefined_code_entry(h);
    if (stub->plt_entry == nullptr || stub->plt_entry->slot.offset == ~uint64_t{0}) {
      _kam_report_error("%s: PLT call stub without PLT entry", stub->root.string);
      htab->stub_error = 1;
      return false;
    }
    if (!linkage_table_offset_fits(info, htab, c.toc_off,
                                   h != nullptr ? h->elf.base.root.string : "<local sym>"))
      return false;
  }
  ppc64_stub_writer w{info->output, ss->contents, stub->stub_offset};
  if (stub->stub_offset + ppc64_stub_code_max > ss->rawsize &&
      stub->stub_offset + code_length(c) > ss->rawsize) {
    // The stub would run past what sizing gave the section.
    htab->stub_error = 1;
    if (ss->contents != nullptr && ss->size < ss->rawsize)
      memset(ss->contents + ss->size, 0, ss->rawsize - ss->size);
    ss->size = stub->stub_offset + code_length(c);
    return true;
  }
  clear_gap_before(ss, stub->stub_offset);
  if (ppc64_emit_stub_code(w, c) == ppc64_stub_fault::branch_overflow) {
    _kam_report_error("long branch stub `%s' offset overflow", stub->root.string);
    htab->stub_error = 1;
    return false;
  }
  ss->size = w.pos;
  if (ppc64_stub_has_unwind_ops(c) &&
      !ppc64_stub_unwind_append(info, htab, stub->group, c, stub->stub_offset,
                                w.pos - stub->stub_offset)) {
    htab->stub_error = 1;
    return true;
  }
  if (info->emit_relocs && !emit_stub_relocs(info, htab, stub, c)) return false;

  if (defines_stub_symbol(*bs, stub) && !define_built_stub_symbol(*bs, stub, ss, ws.name)) {
    htab->stub_error = 1;
    return false;
  }
  return true;
}

// The stubs met by the walk and not yet built, oldest first from
// met - waiting on (modulo the ring's size).  Each passes three steps of
// `ahead` stubs: its key is asked for, then hashed and its symbol's bucket
// asked for, then the first entry of that bucket's chain, then it is built.
struct stub_ring {
  static constexpr uint32_t ahead = 4;
  static constexpr uint32_t depth = 3 * ahead;
  waiting_stub items[16];  // a power of two above depth
  uint32_t met = 0;
  uint32_t waiting = 0;
  waiting_stub& at(uint32_t k) { return items[k & 15]; }
};

// Hashes the name of W's stub's symbol, when it has one, and asks for its
// bucket; and asks for the records the build reads (the stub's PLT entry
// and its symbol's entry, each a miss of its own).
inline void hash_waiting_stub(build_state& bs, waiting_stub& w) {
  const ppc_stub_hash_entry* stub = w.stub;
  if (stub->plt_entry != nullptr) __builtin_prefetch(stub->plt_entry);
  if (stub->symbol != nullptr) __builtin_prefetch(stub->symbol);
  w.name = defines_stub_symbol(bs, stub) ? hash_stub_symbol(bs, stub) : kam_hashed_name{};
}

// Builds the stubs in the stub table's walk order (the order they were
// sized in), each some way behind the walk, as stub_ring says.
void build_stubs_in_order(build_state& bs) {
  stub_ring ring;
  constexpr uint32_t ahead = stub_ring::ahead;
  const kam_hash_table* symbols = &bs.htab->elf.base.table;
  bool go_on = true;
  kam_hash_walk_with(&bs.htab->stub_table, [&](kam_hash_entry* he) {
    if (ring.waiting == stub_ring::depth) {
      if (!build_one_stub(&bs, ring.at(ring.met - stub_ring::depth))) return go_on = false;
    } else {
      ring.waiting++;
    }
    ring.at(ring.met).stub = reinterpret_cast<ppc_stub_hash_entry*>(he);
    __builtin_prefetch(he->string);
    if (ring.waiting > ahead) hash_waiting_stub(bs, ring.at(ring.met - ahead));
    if (ring.waiting > 2 * ahead) {
      const waiting_stub& c = ring.at(ring.met - 2 * ahead);
      if (c.name.slot_of != 0) kam_hash_prefetch_chain(symbols, c.name.slot);
    }
    ring.met++;
    return true;
  });
  if (!go_on) return;
  for (uint32_t k = ring.met - ring.waiting; k != ring.met; k++) {
    // The last few met are not hashed yet.
    if (ring.met - k <= ahead) hash_waiting_stub(bs, ring.at(k));
    if (!build_one_stub(&bs, ring.at(k))) return;
  }
}

// Appends a RELA record to REL (its relocation count is the write
// position); false (after a library assertion) when it is full.
bool append_rela(kam* obfd, asection* rel, kam_vma offset, uint64_t r_info, uint64_t addend) {
  const uint64_t at = rel != nullptr ? uint64_t{rel->reloc_count} * 24 : 0;
  if (rel == nullptr || rel->contents == nullptr || at + 24 > rel->size) {
    KAM_ASSERT(false);
    return false;
  }
  obfd->target->data_store64(offset, rel->contents + at);
  obfd->target->data_store64(r_info, rel->contents + at + 8);
  obfd->target->data_store64(addend, rel->contents + at + 16);
  rel->reloc_count++;
  return true;
}

asection* irelplt_of(ppc_link_hash_table* htab) {
  if (htab->elf.irelplt_section != nullptr) return htab->elf.irelplt_section;
  return htab->params != nullptr && htab->params->stub_object != nullptr
             ? kam_find_section(htab->params->stub_object, ".rela.iplt")
             : nullptr;
}

void store_word(kam* obfd, asection* sec, uint64_t offset, uint64_t value) {
  if (sec != nullptr && sec->contents != nullptr && offset + 8 <= sec->size)
    obfd->target->data_store64(value, sec->contents + offset);
  else
    KAM_ASSERT(false);
}

// The PLT word (or its relocation) of a symbol that needs no dynamic
// symbol: an IFUNC resolver through .iplt, anything else through the
// second .branch_lt.  TOC is the callee's TOC pointer (ELFv1 descriptors).
void fill_local_plt_slot(kam_link_info* info, ppc_link_hash_table* htab, bool ifunc,
                         uint64_t offset, kam_vma value, kam_vma toc) {
  kam* obfd = info->output;
  const bool v1 = htab->uses_opd;
  if (ifunc) {
    asection* plt = iplt_of(htab);
    if (plt == nullptr) return;
    append_rela(obfd, irelplt_of(htab), section_address(plt) + offset,
                v1 ? R_PPC64_JMP_IREL : R_PPC64_IRELATIVE, value);
    htab->elf.has_ifunc_resolvers = true;
    return;
  }
  asection* plt = htab->local_plt;
  if (plt == nullptr) return;
  const bool pic = kam_link_pic(info);
  const bool packed = info->pack_relative_relocs;
  uint32_t type = 0;
  if (pic && !packed)
    type = v1 ? R_PPC64_JMP_SLOT : R_PPC64_RELATIVE;
  else if (pic && packed && v1)
    type = R_PPC64_JMP_SLOT;
  if (type != 0 && htab->local_plt_relocs != nullptr) {
    append_rela(obfd, htab->local_plt_relocs, section_address(plt) + offset, type, value);
    return;
  }
  store_word(obfd, plt, offset, value);
  if (v1) store_word(obfd, plt, offset + 8, toc);
}

bool emit_global_entry_stub(kam_link_hash_entry* base, void* data) {
  auto* bs = static_cast<build_state*>(data);
  ppc_link_hash_table* htab = bs->htab;
  kam_link_info* info = bs->info;
  if (base->type == link_sym_alias || base->type == link_sym_warning) return true;
  ppc_link_hash_entry* h = ppc64_entry_of(base);
  // Both steps below go down the symbol's PLT entries: most have none.
  if (plt_list_of(h) == nullptr) return true;
  elf_link_hash_entry* eh = &h->elf;
  kam* obfd = info->output;
  const bool v1 = htab->uses_opd;
  const bool dyn = eh->dynsym_index != -1 && htab->elf.dynamic_sections_made;
  const bool ifunc = eh->sym_type == STT_GNU_IFUNC;
  for (ppc64_plt_entry* e = plt_list_of(h); e != nullptr; e = e->next) {
    if (e->slot.offset == ~uint64_t{0}) continue;
    if (dyn) {
      asection* plt = htab->elf.plt_section;
      asection* rel = htab->elf.relplt_section;
      if (plt == nullptr || rel == nullptr) continue;
      // The slot's number (slots of 24 bytes after a 24-byte header, or of
      // 8 after 16), each divisor a constant.
      const uint64_t index = v1 ? (e->slot.offset - 24) / 24 : (e->slot.offset - 16) / 8;
      if (rel->contents == nullptr || (index + 1) * 24 > rel->size) {
        KAM_ASSERT(false);
        continue;
      }
      kam_byte* p = rel->contents + index * 24;
      obfd->target->data_store64(section_address(plt) + e->slot.offset, p);
      obfd->target->data_store64((static_cast<uint64_t>(eh->dynsym_index) << 32) | R_PPC64_JMP_SLOT,
                                 p + 8);
      obfd->target->data_store64(static_cast<uint64_t>(e->addend), p + 16);
      if (ifunc && eh->base.def_section != nullptr && eh->base.def_section->output_section != nullptr)
        htab->elf.has_ifunc_resolvers = true;
    } else if ((base->type == link_sym_defined || base->type == link_sym_weak_defined) &&
               eh->def_in_regular) {
      asection* s = eh->base.def_section;
      const kam_vma t = eh->base.def_value + section_address(s) + static_cast<kam_vma>(e->addend);
      fill_local_plt_slot(info, htab, ifunc, e->slot.offset, t, toc_base(info) + toc_offset_of(htab, s));
    }
  }
  asection* g = htab->global_entry_glink;
  if (!eh->needs_ptr_equality || eh->def_in_regular || g == nullptr || g->size == 0) return true;
  for (ppc64_plt_entry* e = plt_list_of(h); e != nullptr; e = e->next) {
    if (e->slot.offset == ~uint64_t{0} || e->addend != 0) continue;
    const kam_vma stub_at = section_address(g) + eh->base.def_value;
    asection* plt = dyn ? htab->elf.plt_section : ifunc ? iplt_of(htab) : htab->local_plt;
    const int64_t off = static_cast<int64_t>(section_address(plt) + (e->slot.offset & ~uint64_t{1}) -
                                             stub_at);
    if ((off & 3) != 0 || static_cast<uint64_t>(off) + 0x80008000 >= (uint64_t{1} << 32)) {
      if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
        info->callbacks->print_error("%P: linkage table error against `%pT'\n",
                                     eh->base.root.string);
      kam_set_error(KAM_E_BAD_VALUE);
      htab->stub_error = 1;
    }
    htab->stub_counts[ppc_stub_global_entry - 1]++;
    if (htab->params->emit_stub_syms > 0) {
      const char* n = eh->base.root.string;
      const size_t len = strlen(n) + 8 + 14 + 1;
      auto* name = static_cast<char*>(kam_obj_alloc(obfd, len));
      if (name == nullptr) {
        htab->stub_error = 1;
        return false;
      }
      snprintf(name, len, "%08x.global_entry.%s", g->id, n);
      if (!define_stub_symbol(info, htab, name, g, eh->base.def_value)) {
        htab->stub_error = 1;
        return false;
      }
    }
    ppc64_stub_writer count;
    ppc64_emit_global_entry_stub(count, off);
    if (g->contents != nullptr && eh->base.def_value + count.pos <= g->size) {
      ppc64_stub_writer w{obfd, g->contents, eh->base.def_value};
      ppc64_emit_global_entry_stub(w, off);
    } else {
      KAM_ASSERT(false);
    }
    break;
  }
  return true;
}

[[gnu::always_inline]] inline void prefetch_record(const elf_link_hash_entry* h) {
  const char* p = reinterpret_cast<const char*>(h);
  __builtin_prefetch(p);
  __builtin_prefetch(p + sizeof(ppc_link_hash_entry) - 1);
}

// emit_global_entry_stub for every global, in the symbol walk's order.
// The globals with PLT slots, as sizing listed them, are all it writes
// for, while the table has only gained entries since (which have no PLT
// entries).  The table is frozen meanwhile, as a walk freezes it, so that
// the stub symbols defined on the way leave it as a walk would.
void emit_global_entry_stubs(ppc_link_hash_table* htab, build_state& bs) {
  kam_hash_table& table = htab->elf.base.table;
  if (!htab->global_plt_sized || !htab->plt_symbols_listed ||
      htab->plt_symbols_stamp != ppc64_plt_symbols_stamp(table)) {
    kam_link_walk_symbols(&htab->elf.base, emit_global_entry_stub, &bs);
    return;
  }
  const kam_hash_freeze_scope frozen(&table);
  // Each global's record is asked for some way ahead of its turn, and its
  // first PLT entry once the record has had time to come.
  constexpr uint64_t record_ahead = 8;
  constexpr uint64_t entry_ahead = 4;
  for (const ppc64_plt_symbol_block* b = htab->plt_symbols; b != nullptr; b = b->next) {
    for (uint64_t i = 0; i < b->count && i < record_ahead; i++)
      prefetch_record(b->symbols[i]);
    for (uint64_t i = 0; i < b->count; i++) {
      if (i + record_ahead < b->count) prefetch_record(b->symbols[i + record_ahead]);
      if (i + entry_ahead < b->count) {
        if (const void* e = b->symbols[i + entry_ahead]->plt_slot.entry_list) __builtin_prefetch(e);
      }
      if (!emit_global_entry_stub(&b->symbols[i]->base, &bs)) return;
    }
  }
}

// PLT words of local symbols (each object's local PLT lists).
bool fill_local_plt_entries(kam_link_info* info, ppc_link_hash_table* htab) {
  for (kam* ibfd = info->inputs; ibfd != nullptr; ibfd = static_cast<kam*>(ibfd->link_data)) {
    if (!ppc64_is_elf_file(ibfd)) continue;
    elf_object_record* o = elf_object_of(ibfd);
    const uint64_t n = o->symtab_hdr.sh_info;
    if (o->local_got == nullptr || n == 0) continue;
    auto** heads = static_cast<void**>(o->local_got);
    Elf_Internal_Sym* locals = nullptr;
    for (uint64_t si = 0; si < n; ++si) {
      for (auto* e = static_cast<ppc64_plt_entry*>(heads[n + si]); e != nullptr; e = e->next) {
        if (e->slot.offset == ~uint64_t{0}) continue;
        if (locals == nullptr) {
          locals = local_symbols(ibfd);
          if (locals == nullptr) return false;
        }
        const Elf_Internal_Sym& sym = locals[si];
        asection* sec = sym.st_shndx != 0 && sym.st_shndx < SHN_LORESERVE_INT
                            ? kam_elf_section_by_index(ibfd, sym.st_shndx)
                            : nullptr;
        kam_vma w = sym.st_value + static_cast<kam_vma>(e->addend);
        if (sec != nullptr && sec->output_section != nullptr) w += section_address(sec);
        fill_local_plt_slot(info, htab, (sym.st_info & 0xf) == STT_GNU_IFUNC, e->slot.offset, w,
                            toc_base(info) + o->gp);
      }
    }
    free(locals);
  }
  return true;
}
}  // namespace

namespace {
// Clears what lies past the last stub of each stub section (the build
// clears the gaps before the stubs).
void clear_stub_tails(ppc_link_hash_table* htab) {
  for (ppc64_stub_group* g = htab->stub_groups; g != nullptr; g = g->next) {
    asection* s = g->stub_section;
    if (s != nullptr && s->contents != nullptr && s->size < s->rawsize)
      memset(s->contents + s->size, 0, s->rawsize - s->size);
  }
}
}  // namespace

bool ppc64_elf_emit_stubs(kam_link_info* info, char** stats) {
  ppc_link_hash_table* htab = table_of(info);
  if (htab == nullptr || htab->params == nullptr) return false;
  kam* stub_object = htab->params->stub_object;
  for (ppc64_stub_group* g = htab->stub_groups; g != nullptr; g = g->next) {
    g->lr_restore_offset = 0;
    g->eh_size = 0;
    asection* s = g->stub_section;
    if (s == nullptr || s->size == 0) continue;
    // Every byte is written: the stubs, the gaps between them and the tail
    // (clear_stub_tails).
    s->contents = static_cast<kam_byte*>(kam_obj_alloc(stub_object, s->size));
    if (s->contents == nullptr) return false;
    s->rawsize = s->size;
    s->size = 0;
    if (info->emit_relocs && !ppc64_stub_relocs_begin(stub_object, s)) return false;
  }

  build_state bs;
  bs.info = info;
  bs.htab = htab;
  // .glink: the lazy-resolution code and one entry per PLT slot.
  asection* glink = htab->glink;
  asection* plt = htab->elf.plt_section;
  if (glink != nullptr && glink->size != 0 && plt != nullptr) {
    // The resolver and the entries fill it from its start; only what lies
    // past them is cleared.
    glink->contents = static_cast<kam_byte*>(kam_obj_alloc(stub_object, glink->size));
    if (glink->contents == nullptr) return false;
    if (htab->params->emit_stub_syms > 0 &&
        !define_stub_symbol(info, htab, "__glink_PLTresolve", glink, 8))
      return false;
    const bool v1 = htab->uses_opd;
    const uint64_t header = v1 ? 24 : 16;
    const uint64_t entry = v1 ? 24 : 8;
    const uint64_t slots = plt->size > header ? (plt->size - header) / entry : 0;
    ppc64_stub_writer count;
    ppc64_emit_glink(count, v1, htab->localentry0_plt_calls, 0, slots);
    if (info->emit_relocs) {
      // The word at 0 is the distance to .plt - 16.
      glink->reloc_count = 1;
      if (!ppc64_stub_relocs_begin(stub_object, glink)) return false;
      if (Elf_Internal_Rela* r = ppc64_elf_stub_reloc_buffer(glink, 1)) {
        r->r_offset = 0;
        r->r_info = R_PPC64_REL64;
        r->r_addend = static_cast<int64_t>(section_address(plt) - 16);
      }
    }
    if (count.pos <= glink->size) {
      ppc64_stub_writer w{info->output, glink->contents, 0};
      // The resolver adds the word to the address of its mflr r11, which
      // the r2 store of localentry:0 calls moves 4 bytes on: the word
      // takes those 4 bytes off, so that the sum is still .plt.
      const kam_vma back = htab->localentry0_plt_calls ? 20 : 16;
      ppc64_emit_glink(w, v1, htab->localentry0_plt_calls,
                       static_cast<int64_t>(section_address(plt) - back - section_address(glink)),
                       slots);
      memset(glink->contents + count.pos, 0, glink->size - count.pos);
    } else {
      KAM_ASSERT(false);
      memset(glink->contents, 0, glink->size);
    }
  }

  // The __tls_get_addr_desc wrapper at the start of its stub section.
  if (ppc64_stub_group* g = htab->tls_desc_group) {
    g->lr_restore_offset = 92;
    asection* s = g->stub_section;
    s->size = 96;
    ppc_link_hash_entry* desc = htab->tls_get_addr_desc_fd;
    ppc_link_hash_entry* fd = htab->tls_get_addr_fd;
    KAM_ASSERT(desc->elf.base.def_section == s && desc->elf.base.def_value == 0);
    const kam_vma wrapper = section_address(desc->elf.base.def_section) + desc->elf.base.def_value;
    const int64_t v = static_cast<int64_t>(fd->elf.base.def_value +
                                           section_address(fd->elf.base.def_section) - wrapper);
    if (!fits_signed(v - 44, 26)) {
      _kam_report_error("__tls_get_addr call offset overflow");
      htab->stub_error = 1;
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    if (s->contents != nullptr && s->rawsize >= 96) {
      ppc64_stub_writer w{info->output, s->contents, 0};
      ppc64_emit_tls_desc_wrapper(w, htab->uses_opd, v - 44);
    } else if (s->contents != nullptr) {
      memset(s->contents, 0, s->rawsize);
    }
    if (!ppc64_stub_unwind_tls_desc(info, htab, g)) htab->stub_error = 1;
  }

  // The PLT words and relocations of symbols that need no dynamic symbol,
  // and the global entry stubs.
  for (asection* s : {htab->global_entry_glink, htab->local_plt, htab->local_plt_relocs,
                      iplt_of(htab), irelplt_of(htab)}) {
    if (s == nullptr || s->size == 0 || s->contents != nullptr) continue;
    s->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(stub_object, s->size));
    if (s->contents == nullptr) return false;
  }
  // Only globals whose PLT entries have slots have anything to write.
  if (!htab->global_plt_sized || htab->global_plt_slots != 0)
    emit_global_entry_stubs(htab, bs);
  if (!fill_local_plt_entries(info, htab)) return false;
  // The final link's finishing step must not write them a second time.
  htab->plt_words_written = 1;

  for (asection* s : {htab->branch_lt, htab->branch_lt_relocs}) {
    if (s == nullptr || s->size == 0) continue;
    s->contents = static_cast<kam_byte*>(kam_obj_alloc_zeroed(stub_object, s->size));
    if (s->contents == nullptr) return false;
  }
  if (info->emit_relocs && htab->branch_lt != nullptr &&
      !ppc64_stub_relocs_begin(stub_object, htab->branch_lt))
    return false;
  if (htab->branch_lt_relocs != nullptr) htab->branch_lt_relocs->reloc_count = 0;

  htab->next_stub_id = 0;
  bs.frame = code_frame_of(info, htab);
  build_stubs_in_order(bs);
  // The stubs are walked in a noted order no more (a shared library's
  // tens of thousands of stubs: some megabytes).
  kam_hash_drop_orders(&htab->stub_table);
  clear_stub_tails(htab);
  if (htab->stub_error) {
    if (kam_current_error() == KAM_E_OK) kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }

  if (info->emit_relocs) {
    for (ppc64_stub_group* g = htab->stub_groups; g != nullptr; g = g->next)
      ppc64_stub_relocs_end(g->stub_section);
    ppc64_stub_relocs_end(htab->branch_lt);
    ppc64_stub_relocs_end(glink);
  }

  asection* sfpr = htab->sfpr;
  for (ppc64_stub_group* g = htab->stub_groups; g != nullptr; g = g->next) {
    asection* s = g->stub_section;
    if (s == nullptr) continue;
    if (g->needs_save_res && sfpr != nullptr) s->size += sfpr->size;
    if (htab->params->plt_align != 0) {
      const int32_t a = htab->params->plt_align;
      const uint64_t unit = uint64_t{1} << (a < 0 ? -a : a);
      s->size = (s->size + unit - 1) & ~(unit - 1);
    }
  }
  if (htab->branch_lt_relocs != nullptr) htab->branch_lt_relocs->reloc_count = 0;
  for (ppc64_stub_group* g = htab->stub_groups; g != nullptr; g = g->next) {
    asection* s = g->stub_section;
    if (s == nullptr || !g->needs_save_res || sfpr == nullptr || sfpr->size == 0) continue;
    if (sfpr->contents != nullptr && s->contents != nullptr && s->size <= s->rawsize &&
        s->size >= sfpr->size)
      memcpy(s->contents + s->size - sfpr->size, sfpr->contents, sfpr->size);
    if (htab->params->emit_stub_syms > 0)
      for (int row = 0; row < ppc64_savres_row_count; ++row)
        if (!ppc64_elf_define_save_restore_symbol(info, row, s)) return false;
  }
  if (!ppc64_stub_unwind_set_starts(info, htab)) return false;

  // The packed relative relocations (their sites are not needed after).
  const bool relr_written = ppc64_elf_write_relr(info, htab);
  free(htab->relr_sites);
  htab->relr_sites = nullptr;
  htab->relr_count = htab->relr_capacity = 0;
  if (!relr_written) return false;

  // The filled linkage sections are written with the inputs' sections
  // (linker-made sections are otherwise left to the dynamic-section
  // finisher).  Relocation sections of the dynamic owner stay with the
  // finisher: it sorts .rela.dyn after the inputs are written, and writes
  // the sorted records back into those sections.
  for (asection* s : {htab->branch_lt, htab->branch_lt_relocs, htab->glink, htab->sfpr,
                      htab->global_entry_glink, htab->local_plt, htab->local_plt_relocs}) {
    if (s == nullptr || s->size == 0 || s->contents == nullptr) continue;
    if ((s == htab->branch_lt_relocs || s == htab->local_plt_relocs) &&
        htab->elf.dynamic_owner != nullptr && s->owner == htab->elf.dynamic_owner)
      continue;
    s->flags &= ~KAM_SEC_LINKER_CREATED;
  }

  uint32_t groups = 0;
  for (ppc64_stub_group* g = htab->stub_groups; g != nullptr; g = g->next) {
    asection* s = g->stub_section;
    if (s == nullptr) continue;
    ++groups;
    if (s->size != s->rawsize && (s->size > s->rawsize || htab->stub_iteration <= 20))
      htab->stub_error = 1;
  }
  if (htab->stub_error) {
    _kam_report_error("stubs don't match calculated size");
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  if (stats != nullptr) {
    char line[64];
    snprintf(line, sizeof line,
             groups == 1 ? "linker stubs in %u group" : "linker stubs in %u groups", groups);
    const char* fmt =
        "%s, iter %u\n  branch         %lu\n  long branch    %lu\n  plt call       %lu\n"
        "  global entry   %lu";
    const int n = snprintf(nullptr, 0, fmt, line, htab->stub_iteration,
                           static_cast<unsigned long>(htab->stub_counts[0]),
                           static_cast<unsigned long>(htab->stub_counts[1]),
                           static_cast<unsigned long>(htab->stub_counts[2]),
                           static_cast<unsigned long>(htab->stub_counts[3]));
    *stats = nullptr;
    if (n > 0) {
      *stats = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
      if (*stats != nullptr)
        snprintf(*stats, static_cast<size_t>(n) + 1, fmt, line, htab->stub_iteration,
                 static_cast<unsigned long>(htab->stub_counts[0]),
                 static_cast<unsigned long>(htab->stub_counts[1]),
                 static_cast<unsigned long>(htab->stub_counts[2]),
                 static_cast<unsigned long>(htab->stub_counts[3]));
    }
  }
  return true;
}

// --- Lookups for the relocate hook ---------------------------------------------------------

kam_vma ppc64_stub_address(const ppc_stub_hash_entry* stub) {
  return section_address(stub->group->stub_section) + stub->stub_offset;
}

ppc_stub_hash_entry* ppc64_elf_find_stub(kam_link_info* info, asection* sec,
                                         asection* target_section, ppc_link_hash_entry* h,
                                         uint64_t r_info, int64_t addend) {
  ppc_link_hash_table* htab = table_of(info);
  if (htab == nullptr) return nullptr;
  ppc64_stub_group* group = group_of(htab, sec);
  if (group == nullptr || group->stub_section == nullptr) return nullptr;
  if (h != nullptr) {
    ppc_link_hash_entry* p = follow(h->partner());
    if (p != nullptr && p->marks().is_descriptor) h = p;
  }
  // Most branches to a global have no stub: those to a symbol no stub is
  // keyed on need no look at the table.
  if (h != nullptr && !h->marks().has_stub) return nullptr;
  const bool cacheable = stub_cacheable(h, addend);
  ppc_stub_hash_entry* stub = cacheable ? cached_stub(h, group) : nullptr;
  if (stub == nullptr) {
    char* key = ppc64_elf_format_stub_key(group->link_section, target_section, h, r_info, addend);
    if (key == nullptr) return nullptr;
    stub = reinterpret_cast<ppc_stub_hash_entry*>(
        kam_hash_find(&htab->stub_table, key, false, false));
    free(key);
    if (stub != nullptr && cacheable) h->u.stub_cache = stub;
  }
  if (stub != nullptr && htab->params != nullptr && htab->params->power10_stubs == -1) {
    const uint32_t r = static_cast<uint32_t>(r_info);
    const unsigned want = r == R_PPC64_REL24_NOTOC ? ppc_stub_notoc
                          : r == R_PPC64_REL24_P9NOTOC   ? ppc_stub_p9notoc
                                                   : ppc_stub_toc;
    const char* name = stub->root.string;
    ppc_stub_hash_entry* e = stub;
    while (e != nullptr && strcmp(e->root.string, name) == 0 && e->type.sub_kind != want)
      e = reinterpret_cast<ppc_stub_hash_entry*>(e->root.next);
    stub = e != nullptr && strcmp(e->root.string, name) == 0 ? e : nullptr;
  }
  return stub;
}
