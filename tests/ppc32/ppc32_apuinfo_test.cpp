// APUinfo notes merged across inputs, VLE segment splitting and the small
// layout hooks of the PowerPC32 records.  No tool here writes VLE code: the
// test patcher sets SHF_PPC_VLE on an llvm-mc section.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"
#include "common/reloc_listing.h"
#include "objfile/ppc32/ppc_elf_apuinfo.h"
#include "objfile/section.h"
#include "ppc32_test_util.h"

namespace {

// Assembles small big-endian objects, links them and checks the bytes of the output, while the
// last test calls the hooks directly. Note sources come from note_source() and the merged section
// is read back by words_of(); the VLE test instead patches an object with elf32_edit and reads the
// program headers through load_flags(). Each test has its own scratch directory, so the file names
// they reuse do not collide.
const char kTriple[] = "powerpc-unknown-freebsd15.1";

// The size word is 4 * claimed_values whatever VALUES holds, so {Z} with a claim of 2 writes size
// 8 followed by a single word: a corrupt note on demand.
std::string note_source(const char* label, const std::vector<uint32_t>& values,
                        uint32_t claimed_values) {
  std::string s = std::string(".text\n.globl ") + label + "\n" + label + ": blr\n" +
                  ".section .PPC.EMB.apuinfo,\"\",@note\n.long 8, " +
                  std::to_string(4 * claimed_values) + ", 2\n.asciz \"APUinfo\"\n";
  for (uint32_t v : values) s += ".long " + std::to_string(v) + "\n";
  return s;
}

// An empty result stands for an unrecognised file, a missing section or a failed read, so
// comparing with a non-empty list catches these too. Words are loaded in the file's own byte
// order, and a tail shorter than four bytes is dropped.
std::vector<uint32_t> words_of(const std::string& path, const char* section) {
  vktest::opened_object o(path);
  std::vector<uint32_t> words;
  if (!o.recognised) return words;
  asection* sec = kam_find_section(o.abfd, section);
  if (sec == nullptr) return words;
  std::vector<kam_byte> bytes(sec->size);
  if (!kam_fetch_section_data(o.abfd, sec, bytes.data(), 0, sec->size)) return words;
  for (size_t off = 0; off + 4 <= bytes.size(); off += 4)
    words.push_back(o.abfd->target->data_load32(bytes.data() + off));
  return words;
}

constexpr uint32_t X = 0x00010001, Y = 0x00020001, Z = 0x00030001;
constexpr uint32_t kApuName[2] = {0x41505569, 0x6e666f00};  // "APUinfo\0"

TEST(Ppc32Apuinfo, DistinctValuesMostRecentFirst) {
  vktest::scratch_dir dir;
  ASSERT_EQ(vktest::assemble(kTriple, note_source("_start", {X, Y}, 2), dir.file("a.o")).status, 0);
  ASSERT_EQ(vktest::assemble(kTriple, note_source("f", {Y, Z}, 2), dir.file("b.o")).status, 0);
  vktest::run_result r =
      vktest::vk({"-m", "elf32ppc_fbsd", dir.file("a.o"), dir.file("b.o"), "-o", dir.file("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Five header words (name size 8, data size 12, type 2, the name in two words) come before the
  // values. Y is in both inputs but counted once, so the data is 3 * 4 = 12 bytes.
  EXPECT_EQ(words_of(dir.file("out"), ".PPC.EMB.apuinfo"),
            (std::vector<uint32_t>{8, 12, 2, kApuName[0], kApuName[1], Z, Y, X}));
}

// A note claiming two values but holding one stops the gathering: the
// output keeps its laid-out size and the writer says the sizes differ.
TEST(Ppc32Apuinfo, CorruptNoteStopsGathering) {
  vktest::scratch_dir dir;
  ASSERT_EQ(vktest::assemble(kTriple, note_source("_start", {X, Y}, 2), dir.file("a.o")).status, 0);
  ASSERT_EQ(vktest::assemble(kTriple, note_source("f", {Z}, 2), dir.file("bad.o")).status, 0);
  vktest::run_result r = vktest::vk(
      {"-m", "elf32ppc_fbsd", dir.file("a.o"), dir.file("bad.o"), "-o", dir.file("out")});
  EXPECT_NE(r.err.find("corrupt .PPC.EMB.apuinfo section in " + dir.file("bad.o")),
            std::string::npos)
      << r.err;
  // The rebuilt note is five header words plus X and Y, 28 bytes against the 52 laid out, hence
  // this second message.
  EXPECT_NE(r.err.find("failed to compute new APUinfo section"), std::string::npos) << r.err;
  const std::vector<uint32_t> words = words_of(dir.file("out"), ".PPC.EMB.apuinfo");
  ASSERT_EQ(words.size(), 28u / 4 + 24u / 4);  // both inputs' bytes, as laid out
  EXPECT_EQ(words[1], 8u);                     // the two values gathered before the stop
  EXPECT_EQ(words[5], Y);
  EXPECT_EQ(words[6], X);
}

// Program header flags of the output's PT_LOAD entries, in order.
std::vector<uint32_t> load_flags(const std::string& path) {
  const std::vector<uint8_t> b = vktest::read_bytes(path);
  auto be32 = [&b](size_t o) {
    return uint32_t{b[o]} << 24 | uint32_t{b[o + 1]} << 16 | uint32_t{b[o + 2]} << 8 | b[o + 3];
  };
  auto be16 = [&b](size_t o) { return uint32_t{b[o]} << 8 | b[o + 1]; };
  std::vector<uint32_t> flags;
  // These are the ELF32 header fields e_phoff, e_phentsize and e_phnum. In an entry p_type is at
  // 0, with PT_LOAD being 1, and p_flags is at 24.
  const uint32_t phoff = be32(0x1c), phentsize = be16(0x2a), phnum = be16(0x2c);
  for (uint32_t i = 0; i < phnum; ++i)
    if (be32(phoff + i * phentsize) == 1) flags.push_back(be32(phoff + i * phentsize + 24));
  return flags;
}

TEST(Ppc32Vle, ClassicAndVleCodeGetTheirOwnSegments) {
  vktest::scratch_dir dir;
  ASSERT_EQ(vktest::assemble(kTriple,
                             ".text\n.globl _start\n_start: blr\n"
                             ".section .text.vle,\"ax\",@progbits\nv: blr\n"
                             ".section .text2,\"ax\",@progbits\nw: blr\n",
                             dir.file("v.o"))
                .status,
            0);
  ppc32test::elf32_edit e(dir.file("v.o"));
  const uint64_t hdr = e.section_header(".text.vle");
  ASSERT_NE(hdr, 0u);
  // hdr is the section header's file offset and sh_flags the word at 8. The bit is or-ed in so
  // that the assembler's alloc and execute flags stay.
  e.write(hdr + 8, 4, e.read(hdr + 8, 4) | 0x10000000);  // SHF_PPC_VLE
  e.save(dir.file("vle.o"));
  vktest::write_file(dir.file("s.ld"),
                     "SECTIONS { . = 0x10000000; .text : { *(.text) } "
                     ".text.vle : { *(.text.vle) } .text2 : { *(.text2) } }\n");
  vktest::run_result r = vktest::vk(
      {"-m", "elf32ppc_fbsd", "-T", dir.file("s.ld"), dir.file("vle.o"), "-o", dir.file("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Read and execute is 4 | 1; the middle segment carries the VLE bit as well. .text and .text2
  // agree in flags, but VLE code lies between them, so they end up in separate segments.
  EXPECT_EQ(load_flags(dir.file("out")),
            (std::vector<uint32_t>{4 | 1, 4 | 1 | 0x10000000, 4 | 1}));

  // Without the flag the three sections share one segment.
  r = vktest::vk(
      {"-m", "elf32ppc_fbsd", "-T", dir.file("s.ld"), dir.file("v.o"), "-o", dir.file("plain")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(load_flags(dir.file("plain")), (std::vector<uint32_t>{4 | 1}));
}

TEST(Ppc32Hooks, SmallDataHeadersAndFlagNames) {
  vktest::scratch_dir dir;
  ASSERT_EQ(vktest::assemble(kTriple,
                             ".text\n.globl _start\n_start: blr\n"
                             ".section .sbss2,\"aw\",@nobits\n.space 4\n"
                             ".section .PPC.EMB.sbss0,\"aw\",@nobits\n.space 4\n",
                             dir.file("s.o"))
                .status,
            0);
  ASSERT_EQ(vktest::assemble(kTriple, ".text\n.globl _start\n_start: blr\n", dir.file("t.o"))
                .status,
            0);
  // s.o has both .sbss2 and .PPC.EMB.sbss0, t.o has neither. No link is run here, so the hook gets
  // a null link info.
  for (const auto& [object, expected] : {std::pair{"s.o", 2}, std::pair{"t.o", 0}}) {
    vktest::opened_object o(dir.file(object));
    ASSERT_TRUE(o.recognised);
    EXPECT_EQ(ppc_elf_count_extra_segments(o.abfd, nullptr), expected) << object;
  }
  EXPECT_EQ(ppc_elf_section_flag_by_name("SHF_PPC_VLE"), 0x10000000u);
  // A name the hook does not know, even a standard ELF flag, yields 0.
  EXPECT_EQ(ppc_elf_section_flag_by_name("SHF_ALLOC"), 0u);
}

}  // namespace
