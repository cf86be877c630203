// Unwind information for PowerPC64 linkage stubs and .glink.

#include "objfile/ppc64/ppc64_stub_unwind.h"

#include "objfile/errors.h"
#include "objfile/handle.h"
#include "objfile/section.h"

namespace {

// DWARF call-frame operations used here.
constexpr uint32_t CFA_advance_loc = 0x40;
constexpr uint32_t CFA_offset = 0x80;
constexpr uint32_t CFA_restore = 0xc0;
constexpr uint32_t CFA_advance_loc1 = 0x02;
constexpr uint32_t CFA_advance_loc2 = 0x03;
constexpr uint32_t CFA_advance_loc4 = 0x04;
constexpr uint32_t CFA_restore_extended = 0x06;
constexpr uint32_t CFA_register = 0x09;
constexpr uint32_t CFA_def_cfa = 0x0c;
constexpr uint32_t CFA_def_cfa_offset = 0x0e;
constexpr uint32_t CFA_offset_extended_sf = 0x11;
constexpr uint32_t LR = 65;  // the return-address column

constexpr uint64_t kCieSize = 20;
constexpr uint64_t kFdeHeader = 17;  // length, CIE pointer, start, range, augmentation length
constexpr uint64_t kGlinkFdeSize = 24;

uint64_t fde_size(uint32_t eh_size) { return (uint64_t{eh_size} + kFdeHeader + 3) & ~uint64_t{3}; }

kam_vma out_address(const asection* s) {
  return s->output_section != nullptr ? s->output_section->vma + s->output_offset : 0;
}

// The frame of a routine that saves the link register and r4..r11 in a
// frame of its own: FIRST bytes from the last restore point to the
// instruction after the stdu, BODY bytes from there to the instruction
// after the addi that pops the frame, then the ld/mtlr pair.
void regsave_frame_ops(ppc64_cfi_writer& w, bool abi_v1, uint64_t first, uint64_t body) {
  ppc64_elf_eh_advance_op(w, first);
  w.byte(CFA_def_cfa_offset);
  if (abi_v1) {
    w.byte(0x80);  // 128, as a ULEB128
    w.byte(0x01);
  } else {
    w.byte(96);
  }
  w.byte(CFA_offset_extended_sf);
  w.byte(LR);
  w.byte(0x7e);  // -2: 16 bytes above the CFA
  for (uint32_t r = 4; r <= 11; ++r) {
    w.byte(CFA_offset | r);
    w.byte((abi_v1 ? 13 : 12) - r);
  }
  ppc64_elf_eh_advance_op(w, body);
  w.byte(CFA_def_cfa_offset);
  w.byte(0);
  for (uint32_t r = 4; r <= 11; ++r) w.byte(CFA_restore | r);
  w.byte(CFA_advance_loc | 2);
  w.byte(CFA_restore_extended);
  w.byte(LR);
}

void store32(kam* obfd, kam_byte* p, uint64_t v) {
  obfd->target->data_store32(static_cast<uint32_t>(v), p);
}

bool fits_sdata4(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// The size the frames were written with (the frame editor may have made
// the section smaller since, by merging its CIE with an input's).
uint64_t written_size(const asection* eh) { return eh->rawsize > eh->size ? eh->rawsize : eh->size; }

bool has_frames(const ppc_link_hash_table* htab) {
  const asection* eh = htab->glink_eh_frame;
  return eh != nullptr && eh->size != 0 && eh->contents != nullptr;
}

}  // namespace

void ppc64_cfi_writer::byte(uint32_t b) {
  if (base != nullptr) {
    if (pos >= limit) {
      overflow = true;
    } else {
      base[pos] = static_cast<kam_byte>(b);
    }
  }
  pos++;
}

void ppc64_cfi_writer::u16(uint32_t v) {
  kam_byte b[2];
  obfd->target->data_store16(v, b);
  byte(b[0]);
  byte(b[1]);
}

void ppc64_cfi_writer::u32(uint32_t v) {
  kam_byte b[4];
  obfd->target->data_store32(v, b);
  for (kam_byte x : b) byte(x);
}

void ppc64_elf_eh_advance_op(ppc64_cfi_writer& w, uint64_t distance) {
  const uint64_t units = distance / 4;
  if (distance <= 255) {
    w.byte(CFA_advance_loc | static_cast<uint32_t>(units));
  } else if (distance <= 1023) {
    w.byte(CFA_advance_loc1);
    w.byte(static_cast<uint32_t>(units));
  } else if (distance <= 0x3ffff) {
    w.byte(CFA_advance_loc2);
    w.u16(static_cast<uint32_t>(units));
  } else {
    w.byte(CFA_advance_loc4);
    w.u32(static_cast<uint32_t>(units));
  }
}

void ppc64_stub_unwind_ops(ppc64_cfi_writer& w, const ppc64_stub_code& c, uint64_t offset,
                           uint64_t size, uint32_t* lr_restore_offset) {
  if (!ppc64_stub_has_unwind_ops(c)) return;
  const bool tls = c.type.main_kind == ppc_stub_plt_call && c.tls_wrapper;
  const bool r2save = c.type.r2save != 0;
  const uint64_t prologue = !tls ? 0 : c.tls_regsave ? 72 : r2save ? 36 : 28;
  // The bcl sequence of a Power9 pc-relative stub keeps the return
  // address in r12 while it finds its own address.  Inside the register
  // saving frame of the __tls_get_addr wrapper the return address is on
  // the stack already and the frame's description covers it.
  if (c.type.sub_kind == ppc_stub_p9notoc && !(tls && c.tls_regsave)) {
    const uint64_t mflr = offset + prologue + (r2save ? 4 : 0);
    ppc64_elf_eh_advance_op(w, mflr + 8 - *lr_restore_offset);
    w.byte(CFA_register);
    w.byte(LR);
    w.byte(12);
    w.byte(CFA_advance_loc | 2);
    w.byte(CFA_restore_extended);
    w.byte(LR);
    *lr_restore_offset = static_cast<uint32_t>(mflr + 16);
  }
  if (!tls || size < 20) return;
  if (c.tls_regsave) {
    regsave_frame_ops(w, c.abi_v1, offset + 72 - *lr_restore_offset, size - 8 - 72);
    *lr_restore_offset = static_cast<uint32_t>(offset + size - 4);
  } else if (r2save) {
    // The return address waits in the caller's frame across the bctrl.
    ppc64_elf_eh_advance_op(w, offset + size - 20 - *lr_restore_offset);
    w.byte(CFA_offset_extended_sf);
    w.byte(LR);
    w.byte(c.abi_v1 ? 0x7c : 0x7f);
    w.byte(CFA_advance_loc | 4);
    w.byte(CFA_restore_extended);
    w.byte(LR);
    *lr_restore_offset = static_cast<uint32_t>(offset + size - 4);
  }
}

void ppc64_tls_desc_unwind_ops(ppc64_cfi_writer& w, bool abi_v1) {
  regsave_frame_ops(w, abi_v1, 44, 40);
}

uint64_t ppc64_stub_unwind_size(const ppc_link_hash_table* htab, uint64_t align) {
  uint64_t sum = 0;
  for (const ppc64_stub_group* g = htab->stub_groups; g != nullptr; g = g->next)
    if (g->eh_size != 0) sum += fde_size(g->eh_size);
  if (htab->glink != nullptr && htab->glink->size != 0) sum += kGlinkFdeSize;
  if (sum == 0) return 0;
  sum += kCieSize;
  return (sum + align - 1) & ~(align - 1);
}

bool ppc64_stub_unwind_write_frames(kam_link_info* info, ppc_link_hash_table* htab) {
  asection* eh = htab->glink_eh_frame;
  if (eh == nullptr || eh->size == 0) return true;
  kam* obfd = info->output;
  auto* p = static_cast<kam_byte*>(kam_obj_alloc_zeroed(eh->owner, eh->size));
  if (p == nullptr) return false;
  eh->contents = p;
  // The CIE: version 1, "zR", code alignment 4, data alignment -8, return
  // address in column 65, FDE addresses pc-relative signed 4 bytes, CFA =
  // r1.
  store32(obfd, p, kCieSize - 4);
  store32(obfd, p + 4, 0);
  const kam_byte cie[] = {1, 'z', 'R', 0, 4, 0x78, LR, 1, 0x1b, CFA_def_cfa, 1, 0};
  for (size_t i = 0; i < sizeof cie; ++i) p[8 + i] = cie[i];

  uint64_t off = kCieSize, last = 0;
  for (ppc64_stub_group* g = htab->stub_groups; g != nullptr; g = g->next) {
    g->eh_offset = 0;
    if (g->eh_size == 0 || g->stub_section == nullptr) continue;
    const uint64_t len = fde_size(g->eh_size);
    if (off + len > eh->size) {
      KAM_ASSERT(false);
      return true;
    }
    g->eh_offset = static_cast<uint32_t>(off);
    store32(obfd, p + off, len - 4);
    store32(obfd, p + off + 4, off + 4);
    store32(obfd, p + off + 12, g->stub_section->size);
    // The last instruction byte (the operand of the final
    // DW_CFA_restore_extended) is there before the instructions are, so
    // that the frame editor sees how far they reach.
    p[off + kFdeHeader + g->eh_size - 1] = LR;
    last = off;
    off += len;
  }
  asection* glink = htab->glink;
  if (glink != nullptr && glink->size != 0 && off + kGlinkFdeSize <= eh->size) {
    store32(obfd, p + off, kGlinkFdeSize - 4);
    store32(obfd, p + off + 4, off + 4);
    store32(obfd, p + off + 12, glink->size - 8);
    // The resolver keeps the return address in r12 (ELFv1) or r0 (ELFv2)
    // around its bcl.
    const bool v1 = htab->uses_opd;
    const kam_byte ops[] = {
        static_cast<kam_byte>(CFA_advance_loc | (htab->localentry0_plt_calls ? 3 : 2)),
        CFA_register,
        LR,
        static_cast<kam_byte>(v1 ? 12 : 0),
        static_cast<kam_byte>(CFA_advance_loc | (v1 ? 4 : 2)),
        CFA_restore_extended,
        LR};
    for (size_t i = 0; i < sizeof ops; ++i) p[off + kFdeHeader + i] = ops[i];
    last = off;
    off += kGlinkFdeSize;
  }
  // The alignment padding belongs to the last FDE.
  if (last != 0 && eh->size > off)
    store32(obfd, p + last, obfd->target->data_load32(p + last) + (eh->size - off));
  return true;
}

bool ppc64_stub_unwind_set_starts(kam_link_info* info, ppc_link_hash_table* htab) {
  if (!has_frames(htab)) return true;
  asection* eh = htab->glink_eh_frame;
  kam* obfd = info->output;
  kam_byte* p = eh->contents;
  const uint64_t size = written_size(eh);
  const kam_vma here = out_address(eh);
  uint64_t off = kCieSize;
  auto put = [&](uint64_t fde, const asection* code, kam_vma start) {
    const uint64_t field = fde + 8;
    if (field + 4 > size) return true;
    const int64_t v = static_cast<int64_t>(start - (here + field));
    if (!fits_sdata4(v)) {
      _kam_report_error("%s offset too large for .eh_frame sdata4 encoding", code->name);
      kam_set_error(KAM_E_BAD_VALUE);
      return false;
    }
    store32(obfd, p + field, static_cast<uint64_t>(v));
    return true;
  };
  for (ppc64_stub_group* g = htab->stub_groups; g != nullptr; g = g->next) {
    if (g->eh_offset == 0 || g->stub_section == nullptr) continue;
    if (!put(g->eh_offset, g->stub_section, out_address(g->stub_section))) return false;
    off = g->eh_offset + fde_size(g->eh_size);
  }
  asection* glink = htab->glink;
  if (glink != nullptr && glink->size != 0 && !put(off, glink, out_address(glink) + 8))
    return false;
  return true;
}

bool ppc64_stub_unwind_append(kam_link_info* info, ppc_link_hash_table* htab,
                              ppc64_stub_group* g, const ppc64_stub_code& c, uint64_t offset,
                              uint64_t size) {
  if (htab->glink_eh_frame == nullptr || !ppc64_stub_has_unwind_ops(c)) return true;
  ppc64_cfi_writer w{info->output};
  if (!has_frames(htab)) {
    ppc64_stub_unwind_ops(w, c, offset, size, &g->lr_restore_offset);
    g->eh_size += static_cast<uint32_t>(w.pos);
    return true;
  }
  uint32_t lr = g->lr_restore_offset;
  ppc64_stub_unwind_ops(w, c, offset, size, &lr);
  if (w.pos == 0) return true;
  asection* eh = htab->glink_eh_frame;
  const uint64_t fde = g->eh_offset;
  if (fde == 0 || fde + kFdeHeader > written_size(eh)) return false;
  const uint64_t room = uint64_t{info->output->target->data_load32(eh->contents + fde)} + 4;
  ppc64_cfi_writer out{info->output, eh->contents + fde + kFdeHeader, g->eh_size,
                       room > kFdeHeader ? room - kFdeHeader : 0};
  if (fde + room > written_size(eh)) return false;
  ppc64_stub_unwind_ops(out, c, offset, size, &g->lr_restore_offset);
  if (out.overflow) return false;
  g->eh_size = static_cast<uint32_t>(out.pos);
  return true;
}

bool ppc64_stub_unwind_tls_desc(kam_link_info* info, ppc_link_hash_table* htab,
                                ppc64_stub_group* g) {
  if (!has_frames(htab)) return true;
  asection* eh = htab->glink_eh_frame;
  const uint64_t fde = g->eh_offset;
  if (fde == 0 || fde + kFdeHeader > written_size(eh)) return false;
  const uint64_t room = uint64_t{info->output->target->data_load32(eh->contents + fde)} + 4;
  if (fde + room > written_size(eh) || room < kFdeHeader) return false;
  ppc64_cfi_writer w{info->output, eh->contents + fde + kFdeHeader, 0, room - kFdeHeader};
  ppc64_tls_desc_unwind_ops(w, htab->uses_opd);
  if (w.overflow) return false;
  g->eh_size = static_cast<uint32_t>(w.pos);
  return true;
}
