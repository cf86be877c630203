// ELF outputs written through the library: relocatable and executable
// files of both classes and byte orders, checked with llvm-readelf, and
// small executables run under qemu.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/testutil.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "output_harness.h"

namespace {

using elfout::output_spec;
using elfout::section_spec;

// Describes ELF files as section lists, writes them through the harness and checks them with
// outside tools. The layout test writes each section list in four combinations of class and byte
// order, then compares the segments llvm-readelf prints with the map the writer reported. A second
// test expects a write to be refused, and the last wraps assembled code in executables whose exit
// status shows that they loaded and ran.
constexpr flagword kText = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS | KAM_SEC_READONLY | KAM_SEC_CODE;
constexpr flagword kRodata = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS | KAM_SEC_READONLY | KAM_SEC_DATA;
constexpr flagword kData = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS | KAM_SEC_DATA;
// Without the load and contents flags the section has no file bytes, so its rows give an explicit
// size and empty contents.
constexpr flagword kBss = KAM_SEC_ALLOC;
constexpr flagword kNote = KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS | KAM_SEC_READONLY;

std::vector<uint8_t> bytes(size_t n, uint8_t v = 0x11) { return std::vector<uint8_t>(n, v); }

// A note with owner "GNU", type 1, four descriptor bytes.
std::vector<uint8_t> note(bool big) {
  std::vector<uint8_t> n;
  auto word = [&](uint32_t w) {
    // word(4) gives 00 00 00 04 in big-endian order and 04 00 00 00 in little-endian order.
    for (int i = 0; i < 4; i++) n.push_back(static_cast<uint8_t>(w >> (big ? 24 - 8 * i : 8 * i)));
  };
  word(4);
  word(4);
  word(1);
  // The owner size of 4 counts the terminating zero, so the descriptor follows without padding.
  n.insert(n.end(), {'G', 'N', 'U', 0, 1, 2, 3, 4});
  return n;
}

struct layout_case {
  const char* name;
  bool executable;
  // Builds the sections for a byte order.
  std::vector<section_spec> (*sections)(bool big);
  uint64_t relro_start, relro_end;
  bool separate_code;
  uint32_t stack_flags;
};

// Sections touch within a group: .text ends at 0x10000240, where .rodata starts. The writable
// group moves up by 0x10000, which keeps it off the read-only pages while the low address bits
// still run on.
std::vector<section_spec> plain(bool) {
  return {{".text", kText, 0x10000200, ~0ull, 0, 4, bytes(64, 0x60)},
          {".rodata", kRodata, 0x10000240, ~0ull, 0, 3, bytes(24)},
          {".data", kData, 0x10010260, ~0ull, 0, 3, bytes(16)},
          {".bss", kBss, 0x10010270, ~0ull, 48, 4, {}}};
}
// .tbss and .data share 0x10010228 on purpose, since .tbss is only a template size for each thread
// and takes no room in the ordinary address space.
std::vector<section_spec> tls(bool) {
  return {{".text", kText, 0x10000200, ~0ull, 0, 4, bytes(32, 0x60)},
          {".tdata", kData | KAM_SEC_THREAD_LOCAL, 0x10010220, ~0ull, 0, 3, bytes(8)},
          {".tbss", kBss | KAM_SEC_THREAD_LOCAL, 0x10010228, ~0ull, 16, 3, {}},
          {".data", kData, 0x10010228, ~0ull, 0, 3, bytes(8)},
          {".bss", kBss, 0x10010230, ~0ull, 8, 3, {}}};
}
std::vector<section_spec> notes(bool big) {
  return {{".note.a", kNote, 0x10000200, ~0ull, 0, 2, note(big), SHT_NOTE},
          {".note.b", kNote, 0x10000210, ~0ull, 0, 2, note(big), SHT_NOTE},
          {".text", kText, 0x10000220, ~0ull, 0, 4, bytes(16, 0x60)},
          {".data", kData, 0x10010230, ~0ull, 0, 3, bytes(8)}};
}
// .data.rel.ro and .got fill 0x10010220 to 0x10010258. The case's relro range runs on to
// 0x10020000, where .data starts, so .data and .bss stay outside it.
std::vector<section_spec> relro(bool) {
  return {{".text", kText, 0x10000200, ~0ull, 0, 4, bytes(32, 0x60)},
          {".data.rel.ro", kData, 0x10010220, ~0ull, 0, 3, bytes(40)},
          {".got", kData, 0x10010248, ~0ull, 0, 3, bytes(16)},
          {".data", kData, 0x10020000, ~0ull, 0, 3, bytes(8)},
          {".bss", kBss, 0x10020008, ~0ull, 8, 3, {}}};
}
std::vector<section_spec> separate(bool) {
  return {{".text", kText, 0x10010000, ~0ull, 0, 4, bytes(32, 0x60)},
          {".rodata", kRodata, 0x10020000, ~0ull, 0, 3, bytes(16)},
          {".data", kData, 0x10030000, ~0ull, 0, 3, bytes(8)}};
}
// .text ends at 0x10000220, so nearly 2 MiB of unused addresses lie before .data.
std::vector<section_spec> gap(bool) {
  return {{".text", kText, 0x10000200, ~0ull, 0, 4, bytes(32, 0x60)},
          {".data", kData, 0x10200000, ~0ull, 0, 3, bytes(8)},
          {".bss", kBss, 0x10200008, ~0ull, 0x3000, 3, {}}};
}

// The first two rows share one section list, so the same input is tried both as a relocatable file
// and as an executable.
const layout_case kCases[] = {
    {"relocatable", false, plain, 0, 0, false, 0},
    {"text_rodata_data_bss", true, plain, 0, 0, false, PF_R | PF_W},
    {"tls", true, tls, 0, 0, false, 0},
    {"notes", true, notes, 0, 0, false, 0},
    {"relro", true, relro, 0x10010220, 0x10020000, false, 0},
    {"separate_code", true, separate, 0, 0, true, 0},
    {"gap_over_a_page", true, gap, 0, 0, false, 0},
};

struct config {
  unsigned bits;
  bool big;
};
const config kConfigs[] = {{64, true}, {64, false}, {32, true}, {32, false}};

TEST(ElfWrite, LayoutsPassReadelfAndMatchTheSegmentMap) {
  if (!vktest::have_program("llvm-readelf")) GTEST_SKIP() << "llvm-readelf missing";
  vktest::scratch_dir dir;
  for (const layout_case& c : kCases) {
    for (const config& cf : kConfigs) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(cf.bits) + (cf.big ? "be" : "le"));
      output_spec spec;
      spec.bits = cf.bits;
      spec.big_endian = cf.big;
      spec.executable = c.executable;
      spec.sections = c.sections(cf.big);
      // The entry is the first section's address whatever that section holds, .note.a in the notes
      // layout. These files are only read by llvm-readelf, not run.
      spec.entry = c.executable ? spec.sections[0].vma : 0;
      spec.relro_start = c.relro_start;
      spec.relro_end = c.relro_end;
      spec.separate_code = c.separate_code;
      spec.stack_flags = c.stack_flags;
      if (c.relro_end == 0 && !c.separate_code) {
        spec.symbols = {{"local_sym", spec.sections[0].name, 4, KAM_SYM_LOCAL},
                        {"global_fn", spec.sections[0].name, 0, KAM_SYM_GLOBAL | KAM_SYM_FUNCTION},
                        {"undef", "*UND*", 0, 0},
                        {"abs_sym", "", 0x1234, KAM_SYM_GLOBAL}};
      }
      // Class and byte order are part of the name, as in tls32b, so no combination overwrites
      // another in the shared directory.
      const std::string out = dir.file(std::string(c.name) + std::to_string(cf.bits) + (cf.big ? "b" : "l"));
      elfout::output_result r = elfout::write_output(out, spec);
      ASSERT_TRUE(r.ok) << r.error;
      vktest::run_result rd = vktest::run({"llvm-readelf", "-h", "-S", "-l", "-s", "-g", out});
      EXPECT_EQ(rd.status, 0);
      // llvm-readelf can warn about a malformed file and still exit with 0, so the status alone
      // proves too little.
      EXPECT_EQ(rd.err, "");
      EXPECT_EQ(rd.out.find("warning"), std::string::npos) << rd.out;
      if (c.executable) {
        EXPECT_EQ(elfout::readelf_segment_map(rd.out), r.segment_map) << rd.out;
      } else {
        EXPECT_EQ(r.segment_map, "");
        EXPECT_NE(rd.out.find("There are 0 program headers"), std::string::npos);
      }
      if (!spec.symbols.empty()) {
        EXPECT_NE(rd.out.find("global_fn"), std::string::npos);
        EXPECT_NE(rd.out.find("local_sym"), std::string::npos);
      }
    }
  }
}

// A section that cannot lie in the segment it was given fails the write
// instead of leaving a broken file that counts as written.
TEST(ElfWrite, SectionOutsideItsSegmentFailsTheOutput) {
  vktest::scratch_dir dir;
  output_spec spec;
  spec.executable = true;
  spec.sections = {{".text", kText, 0x10000200, ~0ull, 0, 4, bytes(32, 0x60)},
                   {".data", kData, 0x10000100, 0x10000220, 0, 3, bytes(8)}};
  // The supplied map forces both sections into one segment, although .data's address 0x10000100 is
  // below .text's 0x10000200.
  spec.supplied_map = {{PT_LOAD, {".text", ".data"}}};
  testing::internal::CaptureStderr();
  elfout::output_result r = elfout::write_output(dir.file("bad"), spec);
  // This call also ends the capture, so it comes before the checks.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(err.find("section `.data' can't be allocated in segment 0"), std::string::npos) << err;
  EXPECT_NE(err.find("LOAD: .text .data"), std::string::npos) << err;
}

// The .text bytes of an object made by llvm-mc.
std::vector<uint8_t> assembled_text(const std::string& triple, const std::string& src,
                                    const std::string& obj) {
  vktest::run_result r = vktest::assemble(triple, src, obj);
  // gtest's ASSERT macros need a function returning void, so a failure is only recorded here and
  // parsing goes on.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> f = vktest::read_bytes(obj);
  // Byte 4 of an ELF file is the class, 2 for 64-bit, and byte 5 the data encoding, 2 for
  // big-endian. Every later offset and read depends on these two.
  const bool wide = f.at(4) == 2, big = f.at(5) == 2;
  auto rd = [&](size_t off, int n) {
    uint64_t v = 0;
    // Bytes 12 34 read as 0x1234 in a big-endian file and 0x3412 in a little-endian one.
    for (int i = 0; i < n; i++) v = big ? (v << 8) | f.at(off + i) : v | (uint64_t{f.at(off + i)} << (8 * i));
    return v;
  };
  const uint64_t shoff = wide ? rd(0x28, 8) : rd(0x20, 4);
  // Three address-sized header fields grow by 4 bytes each in the 64-bit class, which moves this
  // field from 0x2e to 0x3a.
  const unsigned shentsize = static_cast<unsigned>(rd(wide ? 0x3a : 0x2e, 2));
  const unsigned shnum = static_cast<unsigned>(rd(wide ? 0x3c : 0x30, 2));
  const unsigned shstrndx = static_cast<unsigned>(rd(wide ? 0x3e : 0x32, 2));
  auto field = [&](unsigned i, int which) {  // 0 name, 1 offset, 2 size
    const size_t h = shoff + size_t{i} * shentsize;
    if (which == 0) return rd(h, 4);
    if (wide) return rd(h + (which == 1 ? 0x18 : 0x20), 8);
    return rd(h + (which == 1 ? 0x10 : 0x14), 4);
  };
  const uint64_t strs = field(shstrndx, 1);
  // Index 0 is the reserved null section header, so the search starts at 1.
  for (unsigned i = 1; i < shnum; i++)
    if (strcmp(reinterpret_cast<const char*>(&f.at(strs + field(i, 0))), ".text") == 0)
      return std::vector<uint8_t>(f.begin() + field(i, 1), f.begin() + field(i, 1) + field(i, 2));
  ADD_FAILURE() << "no .text";
  return {};
}

struct run_case {
  const char* qemu;
  const char* triple;
  unsigned bits;
  bool big;
  // On 64-bit PowerPC this holds the ABI version: 1 enters through a descriptor, 2 enters the code
  // directly.
  uint64_t e_flags;
  bool descriptor;  // ELFv1: the entry is a function descriptor in .opd
};

TEST(ElfWrite, ExecutablesRunUnderQemu) {
  const run_case cases[] = {
      {"qemu-ppc64", "powerpc64-unknown-linux-gnu", 64, true, 2, false},
      {"qemu-ppc64", "powerpc64-unknown-linux-gnu", 64, true, 1, true},
      {"qemu-ppc64le", "powerpc64le-unknown-linux-gnu", 64, false, 2, false},
      {"qemu-ppc", "powerpc-unknown-linux-gnu", 32, true, 0, false},
  };
  vktest::scratch_dir dir;
  for (const run_case& c : cases) {
    SCOPED_TRACE(std::string(c.qemu) + (c.descriptor ? " descriptor" : ""));
    // A skip leaves the whole test, so one missing emulator also drops the cases after it.
    if (!vktest::have_program(c.qemu) || !vktest::have_program("llvm-mc")) GTEST_SKIP();
    // On PowerPC Linux, system call 1 is exit and register 3 carries its argument, so the program
    // ends with status 42. Three 4-byte instructions make the 12 bytes checked next.
    const std::vector<uint8_t> text =
        assembled_text(c.triple, "li 0,1\nli 3,42\nsc\n", dir.file(std::string(c.triple) + ".o"));
    ASSERT_EQ(text.size(), 12u);
    output_spec spec;
    spec.bits = c.bits;
    spec.big_endian = c.big;
    spec.executable = true;
    spec.e_flags = c.e_flags;
    const uint64_t text_addr = 0x10000200;
    spec.sections.push_back({".text", kText, text_addr, ~0ull, 0, 4, text});
    spec.entry = text_addr;
    if (c.descriptor) {
      // A descriptor holds three doublewords: code address, TOC and environment. Only the first is
      // filled, since this code uses neither of the others. The address is stored big-endian, 00
      // 00 00 00 10 00 02 00, which suits the only case that sets descriptor.
      std::vector<uint8_t> opd(24, 0);
      for (int i = 0; i < 8; i++) opd[i] = static_cast<uint8_t>(text_addr >> (56 - 8 * i));
      spec.sections.push_back({".opd", kData, 0x10010220, ~0ull, 0, 3, opd});
      spec.entry = 0x10010220;
    }
    // Two cases share a triple, and the suffix keeps their executables apart.
    const std::string exe = dir.file(std::string("run_") + c.triple + (c.descriptor ? "_v1" : ""));
    elfout::output_result r = elfout::write_output(exe, spec);
    ASSERT_TRUE(r.ok) << r.error;
    vktest::run_result run = vktest::run({c.qemu, exe});
    EXPECT_EQ(run.status, 42) << run.err;
  }
}

}  // namespace
