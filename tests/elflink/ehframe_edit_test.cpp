// .eh_frame editing for a position-independent output, where absolute FDE
// addresses become pc-relative: a CIE without "R" gains "zR" and its data,
// each of its FDEs an augmentation length, and the relocation on a
// converted start is no longer needed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "elflink/elflink_fixture.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_ehframe.h"
#include "objfile/section.h"

namespace {

TEST(EhFrameEdit, AbsoluteFdesOfAPositionIndependentOutputBecomePcRelative) {
  if (!elflinktest::have_tools()) GTEST_SKIP() << "clang or llvm tools not found";
  vktest::scratch_dir dir;
  elflinktest::link_fixture fx;
  // A CIE with an empty augmentation (absolute 8-byte FDE addresses) and
  // one FDE; a second CIE "zR" with absolute encoding and its FDE.
  const std::string text =
      "  .text\n  .globl f1, f2\nf1:\n  blr\nf2:\n  blr\n"
      "  .section .eh_frame,\"a\",@progbits\n"
      "c1:\n  .long c1e - c1s\nc1s:\n  .long 0\n  .byte 1\n  .asciz \"\"\n"
      "  .byte 4, 0x78, 65\n  .byte 0x0c, 1, 0\n  .p2align 2\nc1e:\n"
      "f1e:\n  .long f1x - f1s\nf1s:\n  .long f1s - c1\n  .quad f1\n  .quad 4\n"
      "  .byte 0x41\n  .p2align 2\nf1x:\n"
      "c2:\n  .long c2e - c2s\nc2s:\n  .long 0\n  .byte 1\n  .asciz \"zR\"\n"
      "  .byte 4, 0x78, 65\n  .byte 1, 0x04\n  .byte 0x0c, 1, 0\n  .p2align 2\nc2e:\n"
      "f2e:\n  .long f2x - f2s\nf2s:\n  .long f2s - c2\n  .quad f2\n  .quad 4\n"
      "  .byte 0\n  .p2align 2\nf2x:\n";
  bool ok = false;
  kam* f = fx.add_file(elflinktest::assemble(dir, "pic.o", text), kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  fx.info.output = fx.output;
  fx.info.output_kind = kam_output_pie;
  asection* eh = kam_find_section(f, ".eh_frame");
  ASSERT_NE(eh, nullptr);
  const uint64_t before = eh->size;

  elf_gc_symbol_cache* cache = elf_gc_symbol_cache_new();
  elf_reloc_walker cookie{};
  ASSERT_TRUE(elf_gc_open_reloc_cookie(&cookie, &fx.info, eh, cache));
  _kam_elf_scan_eh_frame(f, &fx.info, eh, &cookie);
  ASSERT_EQ(eh->section_state.info_kind, KAM_SEC_INFO_EH_FRAME) << (fx.log.empty() ? "" : fx.log[0]);
  EXPECT_TRUE(_kam_elf_prune_eh_frame(f, &fx.info, eh, elf_reloc_symbol_deleted, &cookie, true));
  elf_gc_close_reloc_cookie(&cookie);
  elf_gc_symbol_cache_free(cache);

  auto* st = static_cast<eh_frame_section_state*>(elf_section_info_of(elf_section_of(eh)));
  ASSERT_EQ(st->count, 4u);
  const eh_frame_record* r = st->records;
  // "zR" with its two data bytes go into the first CIE; its FDE takes an
  // augmentation length.  The second CIE keeps its size.
  EXPECT_TRUE(r[0].insert_aug_size && r[0].insert_fde_encoding);
  EXPECT_TRUE(r[1].fde_to_pcrel && r[1].insert_aug_size);
  EXPECT_FALSE(r[2].insert_aug_size || r[2].insert_fde_encoding);
  EXPECT_TRUE(r[2].fde_to_pcrel && r[3].fde_to_pcrel);
  EXPECT_EQ(r[1].new_offset, r[0].size + 4 + 4);  // the CIE grew by 4; 8-byte FDE alignment
  EXPECT_EQ(eh->rawsize, before);
  EXPECT_GT(eh->size, before);
  // Starts that became pc-relative need no output relocation; the bytes
  // after them moved with their records.
  const kam_vma converted = ~kam_vma{0} - 1;
  EXPECT_EQ(_kam_elf_eh_frame_map_offset(fx.output, &fx.info, eh, r[1].offset + 8), converted);
  EXPECT_EQ(_kam_elf_eh_frame_map_offset(fx.output, &fx.info, eh, r[3].offset + 8), converted);
  EXPECT_EQ(_kam_elf_eh_frame_map_offset(fx.output, &fx.info, eh, r[1].offset + 24),
            r[1].new_offset + 24 + 1u);
  EXPECT_EQ(eh_shift_offset(r[1].offset + 24, eh), int64_t{r[1].new_offset} - r[1].offset + 1);
  EXPECT_EQ(eh_shift_offset(r[0].offset + 4, eh), 0);

  // Writing: the starts as the relocations left them (absolute), into an
  // output section at 0x10000.
  kam_byte* in = nullptr;
  ASSERT_TRUE(kam_malloc_and_get_section(f, eh, &in));
  std::vector<kam_byte> contents(in, in + before);
  free(in);
  contents.resize(eh->size);
  const kam_format_vector* v = f->target;
  v->data_store64(0x20000, &contents[r[1].offset + 8]);
  v->data_store64(0x20004, &contents[r[3].offset + 8]);
  asection* os = kam_create_section_with_flags(fx.output, ".eh_frame.out",
                                               KAM_SEC_HAS_CONTENTS | KAM_SEC_ALLOC);
  ASSERT_NE(os, nullptr);
  std::vector<kam_byte> out(eh->size, 0xee);
  os->size = eh->size;
  os->contents = out.data();
  os->vma = 0x10000;
  eh->output_section = os;
  eh->output_offset = 0;
  _kam_elf_emit_eh_frame(fx.output, &fx.info, eh, contents.data());
  os->contents = nullptr;
  // The first CIE now reads "zR" with length 1 and the pc-relative 8-byte
  // signed encoding, and its length word counts the four new bytes.
  const kam_byte* c1 = &out[r[0].new_offset];
  EXPECT_EQ(v->data_load32(c1), r[1].new_offset - r[0].new_offset - 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c1 + 9)), "zR");
  EXPECT_EQ(c1[12], 4);     // code alignment
  EXPECT_EQ(c1[13], 0x78);  // data alignment
  EXPECT_EQ(c1[14], 65);    // return register
  EXPECT_EQ(c1[15], 1);     // augmentation length
  EXPECT_EQ(c1[16], 0x1c);  // pc-relative signed 8-byte FDE addresses
  EXPECT_EQ(c1[17], 0x0c);  // the instructions follow
  // Its FDE: CIE pointer, start relative to the field, range, a zero
  // augmentation length, then its instruction.
  const kam_byte* f1 = &out[r[1].new_offset];
  EXPECT_EQ(v->data_load32(f1 + 4), r[1].new_offset + 4 - r[0].new_offset);
  EXPECT_EQ(v->data_load64(f1 + 8), 0x20000 - (0x10000 + r[1].new_offset + 8));
  EXPECT_EQ(v->data_load64(f1 + 16), 4u);
  EXPECT_EQ(f1[24], 0);
  EXPECT_EQ(f1[25], 0x41);
  // The second CIE's encoding turns pc-relative in place.
  const kam_byte* c2 = &out[r[2].new_offset];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c2 + 9)), "zR");
  EXPECT_EQ(c2[16], 0x14);
  const kam_byte* f2 = &out[r[3].new_offset];
  EXPECT_EQ(v->data_load64(f2 + 8), 0x20004 - (0x10000 + r[3].new_offset + 8));
}

}  // namespace

namespace {

// One call-frame instruction at a time: how many bytes each kind takes, and
// the ones that run out of bytes or are not known.
TEST(EhFrameEdit, CallFrameInstructionsAreSkippedWithinTheirEntry) {
  struct op_case {
    std::vector<kam_byte> bytes;
    int length;  // -1: refused
    uint32_t set_locs;
  } cases[] = {
      {{0x00}, 1, 0},                    // DW_CFA_nop
      {{0x0a}, 1, 0},                    // remember_state
      {{0x2d}, 1, 0},                    // GNU_window_save
      {{0x45}, 1, 0},                    // advance_loc 5
      {{0xc3}, 1, 0},                    // restore r3
      {{0x8f, 0x82, 0x01}, 3, 0},        // offset r15, 130 (two-byte ULEB)
      {{0x0e, 0x80, 0x01}, 3, 0},        // def_cfa_offset 128
      {{0x0c, 1, 0}, 3, 0},              // def_cfa r1 0
      {{0x11, 0x41, 0x7e}, 3, 0},        // offset_extended_sf r65 -2
      {{0x0f, 2, 0x70, 0}, 4, 0},        // def_cfa_expression, 2 bytes
      {{0x10, 3, 1, 0x50}, 4, 0},        // expression r3, 1 byte
      {{0x01, 1, 2, 3, 4, 5, 6, 7, 8}, 9, 1},  // set_loc, 8-byte address
      {{0x02, 9}, 2, 0},                 // advance_loc1
      {{0x03, 1, 2}, 3, 0},              // advance_loc2
      {{0x04, 1, 2, 3, 4}, 5, 0},        // advance_loc4
      {{0x1d, 1, 2, 3, 4, 5, 6, 7, 8}, 9, 0},
      // Past the end of the entry, or not known.
      {{0x0f, 5, 0x70}, -1, 0},
      {{0x10, 3, 9}, -1, 0},
      {{0x0e, 0x80}, -1, 0},
      {{0x04, 1, 2}, -1, 0},
      {{0x01, 1, 2, 3}, -1, 0},
      {{0x3f}, -1, 0},
      {{0x17}, -1, 0},
  };
  for (const op_case& c : cases) {
    const kam_byte* p = c.bytes.data();
    uint32_t set_locs = 0;
    const bool ok = eh_skip_one_cfa_op(&p, c.bytes.data() + c.bytes.size(), 8, &set_locs);
    const std::string label = testing::PrintToString(c.bytes);
    if (c.length < 0) {
      EXPECT_FALSE(ok) << label;
      EXPECT_EQ(p, c.bytes.data()) << label;
    } else {
      EXPECT_TRUE(ok) << label;
      EXPECT_EQ(p - c.bytes.data(), c.length) << label;
      EXPECT_EQ(set_locs, c.set_locs) << label;
    }
  }
  // LEB128 readers stop at the end they are given.
  const kam_byte sleb[] = {0x7e, 0x80, 0x80};
  const kam_byte* p = sleb;
  int64_t s = 0;
  EXPECT_TRUE(eh_read_sleb_bounded(&p, sleb + 1, &s));
  EXPECT_EQ(s, -2);
  p = sleb + 1;
  EXPECT_FALSE(eh_read_sleb_bounded(&p, sleb + 3, &s));
  EXPECT_EQ(p, sleb + 1);
}

}  // namespace
