// The words of the PowerPC32 PLT code (.glink call stubs, the branch table
// and lazy-resolution block, the ppc476 page-end edit) against llvm-mc's
// encodings of the same instructions, and the relocation index of a PLT
// slot.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "objfile/ppc32/ppc_elf_plt.h"

namespace {

// The instruction words of TEXT as llvm-mc encodes them (big-endian).
std::vector<uint32_t> encode(const std::string& text) {
  vktest::run_result r =
      vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1", "-show-encoding"}, text);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<uint32_t> words;
  static const std::regex enc(
      R"(encoding: \[0x([0-9a-f]{2}),0x([0-9a-f]{2}),0x([0-9a-f]{2}),0x([0-9a-f]{2})\])");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), enc), end; it != end; ++it) {
    uint32_t w = 0;
    for (int i = 1; i <= 4; i++) w = (w << 8) | std::stoul((*it)[i].str(), nullptr, 16);
    words.push_back(w);
  }
  return words;
}

std::vector<uint32_t> stub(const ppc32_glink_stub& s) {
  std::vector<uint32_t> w(32);
  w.resize(ppc_elf_glink_stub_words(s, w.data(), static_cast<uint32_t>(w.size())));
  return w;
}

TEST(Ppc32Glink, CallStubs) {
  if (!vktest::have_program("llvm-mc")) GTEST_SKIP();
  struct stub_case {
    const char* name;
    ppc32_glink_stub s;
    const char* text;
  } cases[] = {
      {"non_pic",
       {false, false, false, 0x01812344, 0, 16},
       "lis 11, 0x181\nlwz 11, 0x2344(11)\nmtctr 11\nbctr\n"},
      {"non_pic_carry",
       {false, false, false, 0x0181a000, 0, 16},
       "lis 11, 0x182\nlwz 11, -0x6000(11)\nmtctr 11\nbctr\n"},
      {"pic_near",
       {true, false, false, 0x01810010, 0x01818000, 16},
       "lwz 11, -0x7ff0(30)\nmtctr 11\nbctr\nnop\n"},
      {"pic_far",
       {true, false, false, 0x01830010, 0x01818000, 16},
       "addis 11, 30, 2\nlwz 11, -0x7ff0(11)\nmtctr 11\nbctr\n"},
      {"aligned_476",
       {true, false, true, 0x01810010, 0x01818000, 32},
       "lwz 11, -0x7ff0(30)\nmtctr 11\nbctr\nba 0\nba 0\nba 0\nba 0\nba 0\n"},
      {"tls_get_addr",
       {false, true, false, 0x01812344, 0, 48},
       "lwz 11, 0(3)\nlwz 12, 4(3)\nmr 0, 3\ncmpwi 11, 0\nadd 3, 12, 2\nbeqlr\nmr 3, 0\nnop\n"
       "lis 11, 0x181\nlwz 11, 0x2344(11)\nmtctr 11\nbctr\n"},
  };
  for (const stub_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stub(c.s), encode(c.text));
  }
  // A stub too small for its code is refused.
  EXPECT_TRUE(stub({false, true, false, 0, 0, 16}).empty());
  EXPECT_EQ(ppc_elf_glink_stub_size(false, 0), 16u);
  EXPECT_EQ(ppc_elf_glink_stub_size(true, 0), 48u);
  EXPECT_EQ(ppc_elf_glink_stub_size(false, 5), 32u);
  EXPECT_EQ(ppc_elf_glink_stub_size(true, 5), 64u);
}

TEST(Ppc32Glink, LazyResolutionBlock) {
  if (!vktest::have_program("llvm-mc")) GTEST_SKIP();
  uint32_t w[16];
  // Non-PIC, GOT words in one 64 KiB half.
  ppc_elf_glink_resolve_words(false, false, 0x01800100, 0, 0x01818000, w);
  EXPECT_EQ(std::vector<uint32_t>(w, w + 16),
            encode("lis 12, 0x182\naddis 11, 11, -0x180\nlwz 0, -0x7ffc(12)\n"
                   "addi 11, 11, -0x100\nmtctr 0\nadd 0, 11, 11\nlwz 12, -0x7ff8(12)\n"
                   "add 11, 0, 11\nbctr\nnop\nnop\nnop\nnop\nnop\nnop\nnop\n"));
  // G + 4 and G + 8 in different halves: lwzu and lwz 4(r12).
  ppc_elf_glink_resolve_words(false, true, 0x01800100, 0, 0x01817ffa, w);
  EXPECT_EQ(std::vector<uint32_t>(w, w + 16),
            encode("lis 12, 0x181\naddis 11, 11, -0x180\nlwzu 0, 0x7ffe(12)\n"
                   "addi 11, 11, -0x100\nmtctr 0\nadd 0, 11, 11\nlwz 12, 4(12)\n"
                   "add 11, 0, 11\nbctr\nba 0\nba 0\nba 0\nba 0\nba 0\nba 0\nba 0\n"));
  // PIC: the block finds itself with bcl.
  const uint32_t res0 = 0x00000200, bcl = 0x0000024c, got = 0x00018000;
  ppc_elf_glink_resolve_words(true, false, res0, bcl, got, w);
  EXPECT_EQ(std::vector<uint32_t>(w, w + 16),
            encode("addis 11, 11, 0\nmflr 0\nbcl 20, 31, 4\naddi 11, 11, 0x4c\nmflr 12\n"
                   "mtlr 0\nsub 11, 11, 12\naddis 12, 12, 1\nlwz 0, 0x7db8(12)\n"
                   "lwz 12, 0x7dbc(12)\nmtctr 0\nadd 0, 11, 11\nadd 11, 0, 11\nbctr\nnop\nnop\n"));
}

TEST(Ppc32Glink, BranchTable) {
  // Branches to the block except in the last 32 bytes (all the way with
  // the ppc476 work-around); a table shorter than 32 bytes is all nops.
  uint32_t w[12];
  ppc_elf_glink_branch_table(0x100, 0x130, false, w);
  const uint32_t expect[] = {0x48000030, 0x4800002c, 0x48000028, 0x48000024,
                             0x60000000, 0x60000000, 0x60000000, 0x60000000,
                             0x60000000, 0x60000000, 0x60000000, 0x60000000};
  EXPECT_EQ(std::vector<uint32_t>(w, w + 12), std::vector<uint32_t>(expect, expect + 12));
  ppc_elf_glink_branch_table(0x100, 0x110, true, w);
  EXPECT_EQ(w[0], 0x48000010u);
  EXPECT_EQ(w[3], 0x48000004u);
  ppc_elf_glink_branch_table(0x100, 0x110, false, w);
  EXPECT_EQ(w[0], 0x60000000u);
}

TEST(Ppc32Glink, Ppc476PageEndEdit) {
  // Stubs of 16 bytes from 0xff0: the bctr ending at the page boundary
  // 0x1000 becomes b -20 (no bctr 16 bytes before it), the one ending at
  // 0x2000 b -16 (the previous stub's bctr is there).
  std::vector<kam_byte> glink(0x1100 + 0x20);
  auto put = [&](uint32_t off, uint32_t w) {
    for (int i = 0; i < 4; i++) glink[off + i] = static_cast<kam_byte>(w >> (24 - 8 * i));
  };
  auto get = [&](uint32_t off) {
    return static_cast<uint32_t>(glink[off]) << 24 | glink[off + 1] << 16 | glink[off + 2] << 8 |
           glink[off + 3];
  };
  const uint32_t start = 0xff0;
  put(0x1000 - start - 4, 0x4e800420);
  put(0x2000 - start - 4, 0x4e800420);
  put(0x2000 - start - 20, 0x4e800420);
  ppc_elf_glink_476_edit(glink.data(), glink.size(), start, 0x2010, 12, true);
  EXPECT_EQ(get(0x1000 - start - 4), 0x4bffffecu);
  EXPECT_EQ(get(0x2000 - start - 4), 0x4bfffff0u);
  EXPECT_EQ(get(0x2000 - start - 20), 0x4e800420u);
}

TEST(Ppc32Plt, RelocationIndexOfASlot) {
  struct index_case {
    ppc32_plt_kind kind;
    bool local;
    uint64_t offset;
    uint64_t index;
  } cases[] = {
      {PLT_NEW, false, 40, 10},
      {PLT_OLD, true, 40, 10},
      {PLT_OLD, false, 72, 0},
      {PLT_OLD, false, 72 + 8 * 8192, 8192},
      // Beyond 8192 entries each takes two slots.
      {PLT_OLD, false, 72 + 8 * 8194, 8193},
      {PLT_OLD, false, 72 + 8 * 8196, 8194},
      {PLT_VXWORKS, false, 32 + 32 * 9000, 9000},
  };
  for (const index_case& c : cases) {
    SCOPED_TRACE(c.offset);
    const uint64_t initial = c.kind == PLT_VXWORKS ? 32 : 72;
    const uint64_t slot = c.kind == PLT_VXWORKS ? 32 : 8;
    EXPECT_EQ(ppc_elf_plt_reloc_index(c.kind, c.local, c.offset, initial, slot), c.index);
  }
}

}  // namespace
