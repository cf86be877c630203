/*
 * Builds the machine code for calls through the PLT: call stubs, a branch table and the resolver
 * the table leads to. A stub loads its PLT word into r11 and jumps there; if that word is a branch
 * table address, control reaches the resolver with r11 unchanged, and the resolver turns it into a
 * relocation offset. The builders fill word arrays supplied by the caller, while the 476 edit
 * patches bytes already stored, so it has to follow them.
 */
#include "objfile/ppc32/ppc_elf_plt.h"

#include "objfile/byteorder.h"
#include "objfile/ppc_insn.h"

namespace {

using namespace ppc_insn;

// The low half is used as a signed number, so the high half is rounded up to match: 0x12348000
// splits into 0x1235 and 0x8000, and 0x12350000 - 0x8000 gives it back.
uint32_t ha(uint32_t x) { return ((x + 0x8000) >> 16) & 0xffff; }
uint32_t lo(uint32_t x) { return x & 0xffff; }

}  // namespace

uint32_t ppc_elf_glink_stub_size(bool tls_get_addr_opt, uint32_t align_p2) {
  // With align_p2 5, 16 bytes become 32 and 48 become 64.
  const uint64_t size = tls_get_addr_opt ? 48 : 16;
  const uint64_t align = uint64_t{1} << (align_p2 > 31 ? 31 : align_p2);
  return static_cast<uint32_t>((size + align - 1) & ~(align - 1));
}

uint32_t ppc_elf_glink_stub_words(const ppc32_glink_stub& stub, uint32_t* words, uint32_t max) {
  const uint32_t count = stub.size / 4;
  const uint32_t needed = (stub.tls_get_addr_opt ? 8 : 0) + 4;
  if (count > max || count < needed || stub.size % 4 != 0) return 0;
  uint32_t n = 0;
  // r3 points at two words. If the first is zero, the second plus r2 is the answer and beqlr
  // returns at once; otherwise r3 is restored from r0 and the normal call follows.
  if (stub.tls_get_addr_opt) {
    static constexpr uint32_t head[] = {
        0x81630000,  // lwz r11,0(r3)
        0x81830004,  // lwz r12,4(r3)
        0x7c601b78,  // mr r0,r3
        0x2c0b0000,  // cmpwi r11,0
        0x7c6c1214,  // add r3,r12,r2
        0x4d820020,  // beqlr
        0x7c030378,  // mr r3,r0
        NOP,
    };
    for (uint32_t w : head) words[n++] = w;
  }
  if (stub.pic) {
    const uint32_t p = stub.plt_address - stub.got_pointer;
    if (static_cast<int32_t>(p) >= -0x8000 && static_cast<int32_t>(p) < 0x8000) {
      words[n++] = 0x817e0000 | lo(p);  // lwz r11,p(r30)
    } else {
      words[n++] = 0x3d7e0000 | ha(p);  // addis r11,r30,p@ha
      words[n++] = 0x816b0000 | lo(p);  // lwz r11,p@l(r11)
    }
  } else {
    words[n++] = 0x3d600000 | ha(stub.plt_address);  // lis r11,p@ha
    words[n++] = 0x816b0000 | lo(stub.plt_address);  // lwz r11,p@l(r11)
  }
  if (n + 2 > count) return 0;
  words[n++] = MTCTR_R11;
  words[n++] = BCTR;
  while (n < count) words[n++] = stub.ppc476 ? BA_0 : NOP;
  return n;
}

void ppc_elf_glink_resolve_words(bool pic, bool ppc476, uint32_t res0, uint32_t bcl, uint32_t got,
                                 uint32_t words[16]) {
  uint32_t n = 0;
  if (pic) {
    // The bcl overwrites the link register with the run-time address of the next instruction, so
    // the caller's value waits in r0. Subtracting that address cancels the load address and leaves
    // r11 - res0.
    const uint32_t g4 = got + 4 - bcl;
    const uint32_t g8 = got + 8 - bcl;
    words[n++] = 0x3d6b0000 | ha(bcl - res0);  // addis r11,r11,(bcl-res0)@ha
    words[n++] = MFLR_R0;
    words[n++] = BCL_20_31;
    words[n++] = 0x396b0000 | lo(bcl - res0);  // addi r11,r11,(bcl-res0)@l
    words[n++] = MFLR_R12;
    words[n++] = MTLR_R0;
    words[n++] = 0x7d6c5850;                   // sub r11,r11,r12
    words[n++] = ADDIS_R12_R12 | ha(g4);       // addis r12,r12,(got+4-bcl)@ha
    // If the two words need different high halves, lwzu leaves r12 at got+4 and the second load
    // reaches got+8 with offset 4.
    if (ha(g4) == ha(g8)) {
      words[n++] = 0x800c0000 | lo(g4);  // lwz r0,(got+4-bcl)@l(r12)
      words[n++] = 0x818c0000 | lo(g8);  // lwz r12,(got+8-bcl)@l(r12)
    } else {
      words[n++] = 0x840c0000 | lo(g4);  // lwzu r0,(got+4-bcl)@l(r12)
      words[n++] = 0x818c0004;           // lwz r12,4(r12)
    }
    words[n++] = 0x7c0903a6;  // mtctr r0
    words[n++] = 0x7c0b5a14;  // add r0,r11,r11
  } else {
    const bool same = ha(got + 4) == ha(got + 8);
    words[n++] = LIS_R12 | ha(got + 4);                           // lis r12,(got+4)@ha
    words[n++] = 0x3d6b0000 | ha(-res0);                          // addis r11,r11,-res0@ha
    words[n++] = (same ? 0x800c0000 : 0x840c0000) | lo(got + 4);  // lwz(u) r0,(got+4)@l(r12)
    words[n++] = 0x396b0000 | lo(-res0);                          // addi r11,r11,-res0@l
    words[n++] = 0x7c0903a6;                                      // mtctr r0
    words[n++] = 0x7c0b5a14;                                      // add r0,r11,r11
    words[n++] = same ? 0x818c0000 | lo(got + 8) : uint32_t{0x818c0004};  // lwz r12,...
  }
  // r11 is tripled: table entry i, at 4*i, gives 12*i, the offset of its 12-byte Elf32_Rela.
  words[n++] = 0x7d605a14;  // add r11,r0,r11
  words[n++] = BCTR;
  while (n < 16) words[n++] = ppc476 ? BA_0 : NOP;
}

void ppc_elf_glink_branch_table(uint32_t from, uint32_t block, bool ppc476, uint32_t* words) {
  // The last eight words fall through to BLOCK as NOPs, except on the 476, where each word
  // branches. From 0x1000 to 0x1040, branches fill up to 0x1020 and NOPs the rest.
  const uint32_t end = ppc476 ? block : block - from >= 32 ? block - 32 : from;
  uint32_t at = from;
  for (; at < end; at += 4) words[(at - from) / 4] = B | ((block - at) & LI_MASK);
  for (; at < block; at += 4) words[(at - from) / 4] = NOP;
}

void ppc_elf_glink_476_edit(kam_byte* contents, uint64_t size, uint32_t start, uint32_t res0,
                            uint32_t pagesize_p2, bool big) {
  if (pagesize_p2 == 0 || pagesize_p2 > 31) return;
  auto get = [&](uint64_t off) {
    return static_cast<uint32_t>(big ? kam_load_be32(contents + off)
                                     : kam_load_le32(contents + off));
  };
  auto put = [&](uint32_t v, uint64_t off) {
    if (big)
      kam_store_be32(v, contents + off);
    else
      kam_store_le32(v, contents + off);
  };
  const uint32_t page = uint32_t{1} << pagesize_p2;
  // Visits page boundaries downwards from res0. A bctr ending a page becomes a branch back to an
  // earlier stub's bctr, 16 or 20 bytes before it; the count register is already loaded, so the
  // target is unchanged.
  for (uint32_t b = res0 & ~(page - 1); b > start; b -= page) {
    const uint64_t off = uint64_t{b} - start;
    if (off < 4 || off > size) continue;
    if (get(off - 4) != BCTR) continue;
    const bool pair = off >= 20 && get(off - 20) == BCTR;
    put(pair ? 0x4bfffff0 : 0x4bffffec, off - 4);
    if (b < page) break;
  }
}

uint64_t ppc_elf_plt_reloc_index(ppc32_plt_kind kind, bool local, uint64_t offset, uint64_t initial,
                                 uint64_t slot) {
  if (kind == PLT_NEW || local || slot == 0) return offset / 4;
  const uint64_t n = offset >= initial ? (offset - initial) / slot : 0;
  // Old-style entries past 8192 take two slots each: slot 8196 is entry 8194.
  if (kind == PLT_OLD && n > 8192) return n - (n - 8192) / 2;
  return n;
}
