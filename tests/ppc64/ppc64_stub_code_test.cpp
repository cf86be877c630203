// The code of every linkage stub kind, written through the stub writer from
// synthetic addresses and decoded by llvm-objdump: one table row per kind
// and form.  Counting and storing give the same length (sizing and
// building cannot disagree), and little-endian words are the byte-swapped
// big-endian ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/handle.h"
#include "objfile/ppc64/ppc64_stubs.h"
#include "objfile/targets.h"

namespace {

// The instructions llvm-objdump decodes from WORDS (big-endian), one
// "mnemonic operands" line each, operands as it prints them.
std::string decode(const std::vector<uint32_t>& words, const std::string& dir) {
  // Each word goes to the assembler as raw data, so llvm-mc checks nothing about it and the
  // disassembler alone decides what it means. The triple is big-endian, so the words must already
  // hold the big-endian value, whatever target wrote them.
  std::string src;
  for (uint32_t w : words) {
    char line[32];
    snprintf(line, sizeof line, ".long 0x%08x\n", w);
    src += line;
  }
  const std::string s = dir + "/stub.s";
  const std::string o = dir + "/stub.o";
  vktest::write_file(s, src);
  vktest::run_result r =
      vktest::run({"llvm-mc", "-triple=powerpc64-unknown-freebsd15.1", "-filetype=obj", s, "-o", o});
  // EXPECT rather than ASSERT, because the fatal gtest macros need a function that returns void.
  // After a failed tool run the text comes back short or empty, and the caller's comparison fails
  // as well.
  EXPECT_EQ(r.status, 0) << r.err;
  r = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", "--mcpu=pwr10", o});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out;
  // Matches only lines with an indented hex address and a colon, which leaves out the file header
  // and the symbol lines. A prefixed instruction takes two words but prints on one line, so there
  // can be fewer lines than words.
  static const std::regex insn(R"(\n\s+[0-9a-f]+:\s+([^\n]*))");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), insn), end; it != end; ++it) {
    std::string text = (*it)[1];
    for (char& c : text)
      if (c == '\t') c = ' ';
    // Branch targets print as offsets in the object, without the symbol.
    const size_t sym = text.find(" <");
    if (sym != std::string::npos) text.erase(sym);
    out += text + "\n";
  }
  return out;
}

// One row of the table: the name labels failures through SCOPED_TRACE, and the expected text must
// match the output of decode() exactly, including the newline after the last instruction.
struct code_case {
  const char* name;
  ppc64_stub_code code;
  const char* expected;  // the decoded words, one per line
};

constexpr ppc_stub_type type(unsigned main, unsigned sub, bool r2save) {
  return ppc_stub_type{static_cast<uint8_t>(main), static_cast<uint8_t>(sub),
                       static_cast<uint8_t>(r2save ? 1 : 0)};
}

// Starts from a value-initialized struct, so a plain row has the ELFv1 and TLS options off until
// v1() or tls() sets them. Stubs that go through r2 take their slot from toc_off, which is why
// those rows can leave the address and target at 0; the notoc rows work from at and target
// instead.
ppc64_stub_code code(ppc_stub_type t, kam_vma at, kam_vma target, int64_t toc_off = 0,
                     int64_t r2 = 0) {
  ppc64_stub_code c{};
  c.type = t;
  c.at = at;
  c.target = target;
  c.toc_off = toc_off;
  c.r2_delta = r2;
  return c;
}

// Takes the description by value and returns the changed copy, so it nests with code() and tls()
// inside the table. The lazy entry matters to the thread-safe form: within branch reach the stub
// ends with a branch to it, beyond reach it uses an xor/add dependency between the two loads.
ppc64_stub_code v1(ppc64_stub_code c, bool chain, bool thread_safe = false, kam_vma lazy = 0) {
  c.abi_v1 = true;
  c.plt_static_chain = chain;
  c.plt_thread_safe = thread_safe;
  c.lazy_entry = lazy;
  return c;
}

// With regsave the wrapper also saves r4 to r11 around the call. Without it, the stub still
// returns through itself when r2 has to be saved, and otherwise ends in a plain bctr.
ppc64_stub_code tls(ppc64_stub_code c, bool regsave) {
  c.tls_wrapper = true;
  c.tls_regsave = regsave;
  return c;
}

// High parts are rounded because the low part is signed: 0x8000 becomes addis 1 with -32768. For
// 0x17ff0 the static chain lies at low part 32752 + 16 = 32768, one past the signed 16-bit limit,
// so an addi moves the base first. Prefixed instructions sit on 8-byte boundaries, by a nop or by
// reordering: after std and nop, paddi is at offset 8 and adds 0x100000 - 8 = 1048568. In p9notoc
// stubs, bcl at offset 4 leaves 8 in the link register, so a target 0x1000 away needs addi 4088.
const code_case kCases[] = {
    {"long_branch", code(type(ppc_stub_long_branch, ppc_stub_toc, false), 0x10000000, 0x11000000),
     "b 0x1000000\n"},
    {"long_branch_r2save",
     code(type(ppc_stub_long_branch, ppc_stub_toc, true), 0x10000000, 0x10001000, 0, 0x18000),
     "std 2, 24(1)\naddis 2, 2, 2\naddi 2, 2, -32768\nb 0x1000\n"},
    {"plt_branch_low", code(type(ppc_stub_plt_branch, ppc_stub_toc, false), 0, 0, 0x7ff8),
     "ld 12, 32760(2)\nmtctr 12\nbctr\n"},
    {"plt_branch_high", code(type(ppc_stub_plt_branch, ppc_stub_toc, false), 0, 0, 0x8000),
     "addis 12, 2, 1\nld 12, -32768(12)\nmtctr 12\nbctr\n"},
    {"plt_branch_r2save",
     code(type(ppc_stub_plt_branch, ppc_stub_toc, true), 0, 0, -0x10000, 0x10),
     "std 2, 24(1)\naddis 12, 2, -1\nld 12, 0(12)\naddi 2, 2, 16\nmtctr 12\nbctr\n"},
    {"plt_call_v2", code(type(ppc_stub_plt_call, ppc_stub_toc, true), 0, 0, 0x12340),
     "std 2, 24(1)\naddis 12, 2, 1\nld 12, 9024(12)\nmtctr 12\nbctr\n"},
    {"plt_call_v2_low", code(type(ppc_stub_plt_call, ppc_stub_toc, false), 0, 0, -0x20),
     "ld 12, -32(2)\nmtctr 12\nbctr\n"},
    {"plt_call_v1_chain_addi",
     v1(code(type(ppc_stub_plt_call, ppc_stub_toc, true), 0, 0, 0x17ff0), true),
     "std 2, 40(1)\naddis 11, 2, 1\nld 12, 32752(11)\naddi 11, 11, 32752\nmtctr 12\nld 2, 8(11)\n"
     "ld 11, 16(11)\nbctr\n"},
    {"plt_call_v1_low", v1(code(type(ppc_stub_plt_call, ppc_stub_toc, false), 0, 0, 0x100), false),
     "ld 12, 256(2)\nmtctr 12\nld 2, 264(2)\nbctr\n"},
    {"plt_call_v1_low_addi",
     v1(code(type(ppc_stub_plt_call, ppc_stub_toc, false), 0, 0, 0x7ff0), true),
     "ld 12, 32752(2)\naddi 2, 2, 32752\nmtctr 12\nld 11, 16(2)\nld 2, 8(2)\nbctr\n"},
    {"plt_call_v1_thread_safe_near",
     v1(code(type(ppc_stub_plt_call, ppc_stub_toc, false), 0x1000, 0, 0x18000), false, true,
        0x2000),
     "addis 11, 2, 2\nld 12, -32768(11)\nmtctr 12\nld 2, -32760(11)\ncmpldi 2, 0\nbcctr 7, 2\n"
     "b 0x1000\n"},
    {"plt_call_v1_thread_safe_far",
     v1(code(type(ppc_stub_plt_call, ppc_stub_toc, false), 0x1000, 0, 0x18000), false, true,
        0x1000 + 0x4000000),
     "addis 11, 2, 2\nld 12, -32768(11)\nmtctr 12\nxor 2, 12, 12\nadd 11, 11, 2\n"
     "ld 2, -32760(11)\nbctr\n"},
    {"plt_call_tls_regsave",
     tls(code(type(ppc_stub_plt_call, ppc_stub_toc, true), 0, 0, 0x40), true),
     "ld 0, 0(3)\nld 12, 8(3)\ncmpdi 0, 0\nmr 0, 3\nadd 3, 12, 13\nbclr 12, 2\nmr 3, 0\nmflr 0\n"
     "std 0, 16(1)\nstd 4, -64(1)\nstd 5, -56(1)\nstd 6, -48(1)\nstd 7, -40(1)\nstd 8, -32(1)\n"
     "std 9, -24(1)\nstd 10, -16(1)\nstd 11, -8(1)\nstdu 1, -96(1)\nstd 2, 24(1)\n"
     "ld 12, 64(2)\nmtctr 12\nbctrl\nld 2, 24(1)\nld 4, 32(1)\nld 5, 40(1)\nld 6, 48(1)\n"
     "ld 7, 56(1)\nld 8, 64(1)\nld 9, 72(1)\nld 10, 80(1)\nld 11, 88(1)\naddi 1, 1, 96\n"
     "ld 0, 16(1)\nmtlr 0\nblr\n"},
    {"plt_call_tls_r2save",
     tls(v1(code(type(ppc_stub_plt_call, ppc_stub_toc, true), 0, 0, 0x40), false), false),
     "ld 0, 0(3)\nld 12, 8(3)\ncmpdi 0, 0\nmr 0, 3\nadd 3, 12, 13\nbclr 12, 2\nmr 3, 0\nmflr 0\n"
     "std 0, 32(1)\nstd 2, 40(1)\nld 12, 64(2)\nmtctr 12\nld 2, 72(2)\nbctrl\nld 2, 40(1)\n"
     "ld 0, 32(1)\nmtlr 0\nblr\n"},
    {"plt_call_tls_tail",
     tls(code(type(ppc_stub_plt_call, ppc_stub_toc, false), 0, 0, 0x40), false),
     "ld 0, 0(3)\nld 12, 8(3)\ncmpdi 0, 0\nmr 0, 3\nadd 3, 12, 13\nbclr 12, 2\nmr 3, 0\n"
     "ld 12, 64(2)\nmtctr 12\nbctr\n"},
    {"long_branch_notoc_short",
     code(type(ppc_stub_long_branch, ppc_stub_notoc, false), 0x10000000, 0x10100000),
     "paddi 12, 0, 1048576, 1\nb 0x100000\n"},
    {"long_branch_notoc_odd_r2save",
     code(type(ppc_stub_long_branch, ppc_stub_notoc, true), 0x10000000, 0x10100000),
     "std 2, 24(1)\nnop\npaddi 12, 0, 1048568, 1\nb 0x100000\n"},
    {"plt_branch_notoc_medium",
     code(type(ppc_stub_plt_branch, ppc_stub_notoc, false), 0x10000000, 0x410000000),
     "li 11, 1\nsldi 11, 11, 34\npaddi 12, 0, -8, 1\nadd 12, 11, 12\nmtctr 12\nbctr\n"},
    {"plt_branch_notoc_medium_odd",
     code(type(ppc_stub_plt_branch, ppc_stub_notoc, false), 0x10000004, 0x410000000),
     "li 11, 1\npaddi 12, 0, -8, 1\nsldi 11, 11, 34\nadd 12, 11, 12\nmtctr 12\nbctr\n"},
    {"plt_branch_notoc_long",
     code(type(ppc_stub_plt_branch, ppc_stub_notoc, false), 0, 0x1000000000000000),
     "lis 11, 1024\nori 11, 11, 0\npaddi 12, 0, -8, 1\nsldi 11, 11, 34\nadd 12, 11, 12\n"
     "mtctr 12\nbctr\n"},
    {"plt_call_notoc", code(type(ppc_stub_plt_call, ppc_stub_notoc, false), 0x10000000, 0x10020000),
     "pld 12, 131072(0), 1\nmtctr 12\nbctr\n"},
    {"long_branch_p9notoc_16",
     code(type(ppc_stub_long_branch, ppc_stub_p9notoc, false), 0x10000000, 0x10001000),
     "mflr 12\nbcl 20, 31, 0x8\nmflr 11\nmtlr 12\naddi 12, 11, 4088\nb 0x1000\n"},
    {"plt_branch_p9notoc_32",
     code(type(ppc_stub_plt_branch, ppc_stub_p9notoc, true), 0x10000000, 0x30000000),
     "std 2, 24(1)\nmflr 12\nbcl 20, 31, 0xc\nmflr 11\nmtlr 12\naddis 12, 11, 8192\n"
     "addi 12, 12, -12\nmtctr 12\nbctr\n"},
    {"plt_branch_p9notoc_64",
     code(type(ppc_stub_plt_branch, ppc_stub_p9notoc, false), 0, 0x123456789ab8),
     "mflr 12\nbcl 20, 31, 0x8\nmflr 11\nmtlr 12\nli 12, 4660\nsldi 12, 12, 32\n"
     "oris 12, 12, 22136\nori 12, 12, 39600\nadd 12, 11, 12\nmtctr 12\nbctr\n"},
    {"plt_branch_p9notoc_huge",
     code(type(ppc_stub_plt_branch, ppc_stub_p9notoc, false), 0, 0x7654000000000008),
     "mflr 12\nbcl 20, 31, 0x8\nmflr 11\nmtlr 12\nlis 12, 30292\nsldi 12, 12, 32\n"
     "add 12, 11, 12\nmtctr 12\nbctr\n"},
    {"plt_call_p9notoc",
     code(type(ppc_stub_plt_call, ppc_stub_p9notoc, false), 0x10000000, 0x10000108),
     "mflr 12\nbcl 20, 31, 0x8\nmflr 11\nmtlr 12\nld 12, 256(11)\nmtctr 12\nbctr\n"},
    {"plt_call_notoc_tls",
     tls(code(type(ppc_stub_plt_call, ppc_stub_notoc, false), 0x10000000, 0x10020000), false),
     "ld 0, 0(3)\nld 12, 8(3)\ncmpdi 0, 0\nmr 0, 3\nadd 3, 12, 13\nbclr 12, 2\nmr 3, 0\nnop\n"
     "pld 12, 131040(0), 1\nmtctr 12\nbctr\n"},
};

// The library is reset on both sides of a test, so no global state passes between this test and
// its neighbours. gtest builds a new fixture for each test, which gives each its own scratch
// directory; inside a test, repeated decode() calls overwrite the same two files.
class Ppc64StubCode : public ::testing::Test {
 protected:
  void SetUp() override { objtest::reset_library(); }
  void TearDown() override { objtest::reset_library(); }
  vktest::scratch_dir dir_;
};

// Each row runs through the emitter three times: once counting, once storing big-endian and once
// little-endian. The big-endian bytes are then joined into words and decoded.
TEST_F(Ppc64StubCode, EveryKindDecodesAsWritten) {
  // A handle with nothing but its target set is enough here, since the writer takes the byte order
  // from the target.
  kam big{};
  big.target = &powerpc_elf64_fbsd_vec;
  kam little{};
  little.target = &powerpc_elf64_le_fbsd_vec;
  for (const code_case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A default writer has no handle or buffer and only advances pos, which gives the length
    // needed to size the real buffers.
    ppc64_stub_writer count;
    EXPECT_EQ(ppc64_emit_stub_code(count, c.code), ppc64_stub_fault::none);
    // The eight extra bytes are a guard filled with 0xee. A store just past the counted length
    // changes be[count.pos], which is checked below.
    std::vector<kam_byte> be(count.pos + 8, 0xee), le(count.pos + 8, 0xee);
    ppc64_stub_writer wb{&big, be.data(), 0};
    ppc64_stub_writer wl{&little, le.data(), 0};
    EXPECT_EQ(ppc64_emit_stub_code(wb, c.code), ppc64_stub_fault::none);
    EXPECT_EQ(ppc64_emit_stub_code(wl, c.code), ppc64_stub_fault::none);
    // These must stop the test, because the loops below index both buffers up to count.pos.
    ASSERT_EQ(wb.pos, count.pos);
    ASSERT_EQ(wl.pos, count.pos);
    EXPECT_EQ(be[count.pos], 0xee);  // nothing written past the counted length
    std::vector<uint32_t> words;
    for (uint64_t i = 0; i < count.pos; i += 4) {
      // Each byte is widened to uint32_t before the shift; as a plain int, a byte of 0x80 or more
      // shifted by 24 would not fit.
      words.push_back(uint32_t{be[i]} << 24 | uint32_t{be[i + 1]} << 16 | uint32_t{be[i + 2]} << 8 |
                      be[i + 3]);
      // The swap is per 4-byte word, not per instruction: an 8-byte prefixed instruction keeps its
      // prefix word first in both byte orders.
      for (int j = 0; j < 4; ++j) EXPECT_EQ(le[i + j], be[i + 3 - j]);
    }
    EXPECT_EQ(decode(words, dir_.path()), c.expected);
  }
}

// Every kind and form, with the targets and slot distances that make each
// address computation longest, stays within ppc64_stub_code_max (the
// builder writes a stub unmeasured when that much room is left).
TEST(Ppc64StubCodeLength, NoStubIsLongerThanTheBound) {
  // The distances run from none, through the edge of a signed 16-bit offset (0x7ff0 + 16 no longer
  // fits), to values with all four 16-bit parts nonzero, which need the most instructions to
  // build. Negative ones cover sign extension.
  const int64_t far[] = {0,
                         4,
                         0x7ff0,
                         0x12345678,
                         int64_t{0x123456789ab0},
                         int64_t{-0x7ffffffffff0},
                         int64_t{0x1234567890abcd00},
                         int64_t{-0x1234567890abcd00}};
  uint64_t longest = 0;
  // Three kinds, three addressing forms, 64 flag sets, eight distances and two start addresses.
  // The second address is 4 modulo 8, so both alignments of prefixed instructions get measured.
  for (unsigned main : {ppc_stub_long_branch, ppc_stub_plt_branch, ppc_stub_plt_call})
    for (unsigned sub : {ppc_stub_toc, ppc_stub_notoc, ppc_stub_p9notoc})
      for (unsigned flags = 0; flags < 64; ++flags)
        for (int64_t d : far)
          for (kam_vma at : {kam_vma{0x10000000}, kam_vma{0x10000004}}) {
            // The six flag bits switch the options independently, so combinations that the table
            // above does not list are measured too. The lazy entry is close by, which selects the
            // compare-and-branch ending; in the table that form and the far one are both seven
            // words.
            ppc64_stub_code c{};
            c.type = type(main, sub, (flags & 1) != 0);
            c.abi_v1 = (flags & 2) != 0;
            c.plt_static_chain = (flags & 4) != 0;
            c.plt_thread_safe = (flags & 8) != 0;
            c.tls_wrapper = (flags & 16) != 0;
            c.tls_regsave = (flags & 32) != 0;
            c.at = at;
            c.target = at + static_cast<kam_vma>(d);
            c.toc_off = d;
            c.r2_delta = d;
            c.lazy_entry = at + 0x100;
            ppc64_stub_writer count;
            // The fault result is dropped because only the length matters, and a counting pass
            // does not refuse a long branch that is out of reach.
            ppc64_emit_stub_code(count, c);
            longest = std::max(longest, count.pos);
          }
  EXPECT_LE(longest, ppc64_stub_code_max);
  // Pins the exact maximum, 176 bytes, besides the bound. A change that lengthens or shortens the
  // longest stub fails here even while it stays under ppc64_stub_code_max.
  EXPECT_EQ(longest, 44u * 4);
}

// A long branch that cannot reach is refused when written, not when counted.
TEST_F(Ppc64StubCode, LongBranchOutOfReachIsRefused) {
  // A branch holds a signed 26-bit byte displacement, from -0x2000000 to 0x1fffffc. The target
  // here is 0x12000000 - 0x10000000 = 0x2000000 ahead, one word too far, while the same distance
  // backwards just fits.
  kam big{};
  big.target = &powerpc_elf64_fbsd_vec;
  const ppc64_stub_code c =
      code(type(ppc_stub_long_branch, ppc_stub_toc, false), 0x10000000, 0x12000000);
  ppc64_stub_writer count;
  EXPECT_EQ(ppc64_emit_stub_code(count, c), ppc64_stub_fault::none);
  std::vector<kam_byte> buf(count.pos);
  ppc64_stub_writer w{&big, buf.data(), 0};
  EXPECT_EQ(ppc64_emit_stub_code(w, c), ppc64_stub_fault::branch_overflow);
  const ppc64_stub_code back =
      code(type(ppc_stub_long_branch, ppc_stub_toc, false), 0x12000000, 0x10000000);
  // The buffer can be reused: this stub has the same kind and flags, so it is a single branch of
  // the same length.
  ppc64_stub_writer w2{&big, buf.data(), 0};
  EXPECT_EQ(ppc64_emit_stub_code(w2, back), ppc64_stub_fault::none);  // -2^25 reaches
}

// Global entry stubs and .glink: the resolver and the lazy entries.
TEST_F(Ppc64StubCode, GlobalEntryAndGlink) {
  // For .glink the count and the store are compared as for the stubs, then the code is decoded at
  // its real offsets. The global entry stubs follow with a short and a long slot offset.
  kam big{};
  big.target = &powerpc_elf64_fbsd_vec;
  struct glink_case {
    const char* name;
    bool v1;
    bool localentry0;
    const char* expected;
  };
  // In the v2 rows the lazy entry's address arrives in r12, and the resolver turns it into an
  // index. The first entry is at 60 and bcl leaves 16 in r11, hence the -44; the second entry
  // gives 64 - 16 - 44 = 4, and the rldicl shifts it right by two to 1. With the extra std both
  // offsets move by 4 and the difference stays 44. In v1 each entry loads its index with li
  // instead.
  const glink_case cases[] = {
      {"v2", false, false,
       "mflr 0\nbcl 20, 31, 0x10\nmflr 11\nmtlr 0\nld 0, -16(11)\nsub 12, 12, 11\n"
       "add 11, 0, 11\naddi 0, 12, -44\nld 12, 0(11)\nrldicl 0, 0, 62, 2\nmtctr 12\n"
       "ld 11, 8(11)\nbctr\nb 0x8\nb 0x8\n"},
      {"v2_localentry0", false, true,
       "std 2, 24(1)\nmflr 0\nbcl 20, 31, 0x14\nmflr 11\nmtlr 0\nld 0, -20(11)\n"
       "sub 12, 12, 11\nadd 11, 0, 11\naddi 0, 12, -44\nld 12, 0(11)\nrldicl 0, 0, 62, 2\n"
       "mtctr 12\nld 11, 8(11)\nbctr\nb 0x8\nb 0x8\n"},
      {"v1", true, false,
       "mflr 12\nbcl 20, 31, 0x10\nmflr 11\nld 2, -16(11)\nmtlr 12\nadd 11, 2, 11\n"
       "ld 12, 0(11)\nld 2, 8(11)\nmtctr 12\nld 11, 16(11)\nbctr\nli 0, 0\nb 0x8\nli 0, 1\n"
       "b 0x8\n"},
  };
  for (const glink_case& g : cases) {
    SCOPED_TRACE(g.name);
    ppc64_stub_writer count;
    // Counted with a .plt offset of 0 but written below with another value: the offset fills a
    // fixed 8-byte word and must not affect the length.
    ppc64_emit_glink(count, g.v1, g.localentry0, 0, 2);
    std::vector<kam_byte> buf(count.pos);
    ppc64_stub_writer w{&big, buf.data(), 0};
    // As a 64-bit big-endian value -0x1234 ends in the bytes 0xed 0xcc, so those are expected at
    // indexes 6 and 7.
    ppc64_emit_glink(w, g.v1, g.localentry0, -0x1234, 2);
    ASSERT_EQ(w.pos, count.pos);
    std::vector<uint32_t> words;
    for (uint64_t i = 8; i < w.pos; i += 4)
      words.push_back(uint32_t{buf[i]} << 24 | uint32_t{buf[i + 1]} << 16 |
                      uint32_t{buf[i + 2]} << 8 | buf[i + 3]);
    // The first word is the offset of .plt from .glink.
    EXPECT_EQ(buf[6], 0xed);
    EXPECT_EQ(buf[7], 0xcc);
    // Lazy entries start where the thread-safe stubs branch to.
    const uint64_t first = ppc64_glink_lazy_entry_offset(g.v1, g.localentry0, 0);
    // Two entries were asked for. A v1 entry is li plus a branch, 8 bytes, and a v2 entry is a
    // single 4-byte branch; they must be the last thing in .glink.
    EXPECT_EQ(w.pos - first, g.v1 ? 16u : 8u);
    // Decoded from .glink itself, so that branch targets are offsets in it.
    std::vector<uint32_t> all = {0x60000000, 0x60000000};
    // The two nops take the place of the 8-byte data word, which would not decode as code. They
    // keep each instruction at its true offset, so the lazy entries' "b 0x8" reads as a branch to
    // the resolver's first instruction.
    all.insert(all.end(), words.begin(), words.end());
    std::string got = decode(all, dir_.path());
    ASSERT_EQ(got.substr(0, 8), "nop\nnop\n");
    got = got.substr(8);  // the data word
    EXPECT_EQ(got, g.expected);
  }
  // The slot is addressed relative to r12, not r2. An offset of 0x7ff8 fits the load itself, while
  // 0x12345678 splits into addis 0x1234 (4660) and a load at 0x5678 (22136).
  struct entry_case {
    int64_t off;
    const char* expected;
  };
  for (const entry_case& e : {entry_case{0x7ff8, "ld 12, 32760(12)\nmtctr 12\nbctr\n"},
                              entry_case{0x12345678, "addis 12, 12, 4660\nld 12, 22136(12)\n"
                                                     "mtctr 12\nbctr\n"}}) {
    ppc64_stub_writer count;
    ppc64_emit_global_entry_stub(count, e.off);
    std::vector<kam_byte> buf(count.pos);
    ppc64_stub_writer w{&big, buf.data(), 0};
    ppc64_emit_global_entry_stub(w, e.off);
    std::vector<uint32_t> words;
    for (uint64_t i = 0; i < w.pos; i += 4)
      words.push_back(uint32_t{buf[i]} << 24 | uint32_t{buf[i + 1]} << 16 |
                      uint32_t{buf[i + 2]} << 8 | buf[i + 3]);
    EXPECT_EQ(decode(words, dir_.path()), e.expected);
  }
}

// The __tls_get_addr_desc wrapper: 96 bytes, the call at offset 44.
TEST_F(Ppc64StubCode, TlsDescWrapper) {
  kam big{};
  big.target = &powerpc_elf64_fbsd_vec;
  struct wrapper_case {
    bool v1;
    const char* expected;
  };
  // The registers are stored below the old stack pointer and reloaded above the new one, so each
  // pair of offsets must differ by the frame size: r4 goes to -64 and comes back from -64 + 96 =
  // 32 in ELFv2, and from -72 + 128 = 56 in ELFv1. A change of frame size must move all the
  // reloads with it.
  const wrapper_case cases[] = {
      {false,
       "mflr 0\nstd 0, 16(1)\nstd 4, -64(1)\nstd 5, -56(1)\nstd 6, -48(1)\nstd 7, -40(1)\n"
       "std 8, -32(1)\nstd 9, -24(1)\nstd 10, -16(1)\nstd 11, -8(1)\nstdu 1, -96(1)\nbl 0x102c\n"
       "ld 4, 32(1)\nld 5, 40(1)\nld 6, 48(1)\nld 7, 56(1)\nld 8, 64(1)\nld 9, 72(1)\n"
       "ld 10, 80(1)\nld 11, 88(1)\naddi 1, 1, 96\nld 0, 16(1)\nmtlr 0\nblr\n"},
      {true,
       "mflr 0\nstd 0, 16(1)\nstd 4, -72(1)\nstd 5, -64(1)\nstd 6, -56(1)\nstd 7, -48(1)\n"
       "std 8, -40(1)\nstd 9, -32(1)\nstd 10, -24(1)\nstd 11, -16(1)\nstdu 1, -128(1)\n"
       "bl 0x102c\nld 4, 56(1)\nld 5, 64(1)\nld 6, 72(1)\nld 7, 80(1)\nld 8, 88(1)\n"
       "ld 9, 96(1)\nld 10, 104(1)\nld 11, 112(1)\naddi 1, 1, 128\nld 0, 16(1)\nmtlr 0\nblr\n"},
  };
  for (const wrapper_case& c : cases) {
    SCOPED_TRACE(c.v1 ? "ELFv1" : "ELFv2");
    // No counting pass is needed: both forms are 24 instructions, and the assertion on pos below
    // holds them to that.
    std::vector<kam_byte> buf(96);
    ppc64_stub_writer w{&big, buf.data(), 0};
    // The last argument acts as the displacement from the bl itself, not from the start of the
    // wrapper, so the decoded target is 0x1000 + 44 = 0x102c.
    ppc64_emit_tls_desc_wrapper(w, c.v1, 0x1000);
    ASSERT_EQ(w.pos, 96u);
    std::vector<uint32_t> words;
    for (uint64_t i = 0; i < w.pos; i += 4)
      words.push_back(uint32_t{buf[i]} << 24 | uint32_t{buf[i + 1]} << 16 |
                      uint32_t{buf[i + 2]} << 8 | buf[i + 3]);
    EXPECT_EQ(decode(words, dir_.path()), c.expected);
  }
}

}  // namespace

// Stub keys: "%08x.NAME+%x" for a global, "%08x.%x:%x+%x" for a local
// symbol (target section, symbol index), the "+0" of a zero addend left
// off; the addend's low 32 bits are what shows.
TEST(Ppc64StubKey, GlobalAndLocalForms) {
  // Only the fields that go into the key are set: the two section ids and the name of the hash
  // entry.
  asection link{};
  asection target{};
  ppc_link_hash_entry h{};
  h.elf.base.root.string = "f_12_3";
  // symndx is 64 bits wide so that the shift by 32 below keeps all of an index such as 0xffffffff.
  struct key_case {
    uint32_t link_id, target_id;
    bool global;
    uint64_t symndx;
    int64_t addend;
    const char* expected;
  };
  // An addend of -4 shows as fffffffc, its low 32 bits. A local symbol with index 0 still prints
  // its ":0", unlike a zero addend. The last row fills all four numbers to eight digits, the
  // longest local key: 8 + 1 + 8 + 1 + 8 + 1 + 8 = 35 characters, which the key's allocation must
  // hold along with the terminator.
  const key_case cases[] = {
      {0x10, 0, true, 0, 0, "00000010.f_12_3"},
      {0x10, 0, true, 0, 8, "00000010.f_12_3+8"},
      {0xabcdef12, 0, true, 0, -4, "abcdef12.f_12_3+fffffffc"},
      {0x7, 0x1f, false, 0, 0, "00000007.1f:0"},
      {0x7, 0x1f, false, 0x2a, 0x100, "00000007.1f:2a+100"},
      {0x123456789 & 0xffffffff, 0xffffffff, false, 0xffffffff, 0x7fffffff,
       "23456789.ffffffff:ffffffff+7fffffff"},
  };
  for (const key_case& c : cases) {
    link.id = c.link_id;
    target.id = c.target_id;
    // Either the target section or the hash entry is passed, with null for the other, and that
    // choice selects the form. The symbol index is placed in the upper half, as in an ELF64
    // r_info, with a relocation type of 0.
    char* key = ppc64_elf_format_stub_key(&link, c.global ? nullptr : &target,
                                          c.global ? &h : nullptr, c.symndx << 32, c.addend);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, c.expected);
    // The key is heap memory that belongs to the caller, one allocation per call.
    free(key);
  }
}
