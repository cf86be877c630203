// vk writes a linked PowerPC64 program straight into the simple formats
// (--oformat) and reads them back as inputs (-b): raw binary and Intel Hex
// equal what llvm-objcopy makes from the ELF output of the same link,
// S-records decode (independently) to the program's loaded bytes, every
// readable format gives the same bytes at the same addresses when the
// library opens it, and damaged hex inputs fail the link.

#include <gtest/gtest.h>

#include <map>

#include "common/e2e.h"
#include "common/format_compare.h"

namespace {

// Absolute addressing only: no TOC, so the same code links into any output
// format.  Writes "hello\n" and exits with the value at `value'.
const char kProgram[] = R"(.abiversion 2
.text
.globl _start
_start:
  lis 4, msg@ha
  addi 4, 4, msg@l
  li 3, 1
  li 5, 6
  li 0, 4
  sc
  lis 9, value@ha
  ld 3, value@l(9)
  li 0, 1
  sc
.section .rodata
msg: .ascii "hello\n"
.data
.p2align 3
value: .quad 7
ptr: .quad msg
)";

// Fixed addresses, so the ELF link and the direct one lay out alike.
const char kScript[] = R"(ENTRY(_start)
SECTIONS {
  . = 0x10000100;
  .text : { *(.text) }
  .rodata : { *(.rodata) }
  . = ALIGN(0x100);
  .data : { *(.data) }
  /DISCARD/ : { *(.comment) }
}
)";

struct built {
  vktest::scratch_dir dir;
  std::string object, script, elf;
};

void build(built& b, const vktest::target_abi& abi) {
  b.object = b.dir.file("p.o");
  b.script = b.dir.file("p.ld");
  b.elf = b.dir.file("p.elf");
  vktest::write_file(b.script, kScript);
  vktest::run_result as = vktest::assemble(abi.triple, kProgram, b.object);
  ASSERT_EQ(as.status, 0) << as.err;
  vktest::run_result ld = vktest::link(abi, {"-T", b.script, b.object, "-o", b.elf});
  ASSERT_EQ(ld.status, 0) << ld.err;
}

std::string link_as(const built& b, const vktest::target_abi& abi, const std::string& format) {
  const std::string out = b.dir.file("p." + format);
  vktest::run_result r =
      vktest::link(abi, {"-T", b.script, "--oformat", format, b.object, "-o", out});
  EXPECT_EQ(r.status, 0) << format << ": " << r.err;
  return out;
}

class Oformat : public testing::TestWithParam<vktest::target_abi> {};

TEST_P(Oformat, BinaryAndIntelHexEqualObjcopy) {
  const vktest::target_abi& abi = GetParam();
  built b;
  ASSERT_NO_FATAL_FAILURE(build(b, abi));
  if (vktest::can_run(abi)) {
    vktest::run_result ran = vktest::run_on(abi, b.elf);
    EXPECT_EQ(ran.status, 7);
    EXPECT_EQ(ran.out, "hello\n");
  }
  for (const char* format : {"binary", "ihex"}) {
    const std::string ours = link_as(b, abi, format);
    const std::string theirs = b.dir.file(std::string("objcopy.") + format);
    std::string error;
    bool unsupported = false;
    ASSERT_TRUE(fmtcmp::objcopy_to(b.elf, format, theirs, &error, &unsupported)) << error;
    EXPECT_TRUE(vktest::read_file(ours) == vktest::read_file(theirs)) << format;
  }
}

TEST_P(Oformat, SrecordsDecodeToTheLoadedImage) {
  const vktest::target_abi& abi = GetParam();
  built b;
  ASSERT_NO_FATAL_FAILURE(build(b, abi));
  const fmtcmp::image want = fmtcmp::normalize(fmtcmp::elf_load_image(b.elf));
  ASSERT_FALSE(want.empty());
  fmtcmp::image got;
  uint64_t start = 0;
  std::string error;
  ASSERT_TRUE(fmtcmp::decode_srec(vktest::read_file(link_as(b, abi, "srec")), &got, &start,
                                  &error))
      << error;
  EXPECT_EQ(fmtcmp::normalize(got), want)
      << fmtcmp::describe(fmtcmp::normalize(got)) << " vs " << fmtcmp::describe(want);
  EXPECT_EQ(start, fmtcmp::elf_entry(b.elf));
}

// Each readable format opened by the library holds the program's bytes at
// their addresses, and the start address where the format keeps one.
TEST_P(Oformat, ReadBackGivesTheSameBytesAtTheSameAddresses) {
  const vktest::target_abi& abi = GetParam();
  built b;
  ASSERT_NO_FATAL_FAILURE(build(b, abi));
  const fmtcmp::image want = fmtcmp::normalize(fmtcmp::elf_load_image(b.elf));
  for (const char* format : {"ihex", "srec", "symbolsrec", "tekhex"}) {
    const std::string out = link_as(b, abi, format);
    std::string error;
    uint64_t start = 0;
    const fmtcmp::image got = fmtcmp::normalize(fmtcmp::library_image(out, format, &error, &start));
    EXPECT_EQ(got, want) << format << ": " << error << " " << fmtcmp::describe(got);
    // Intel Hex without a start record and Tektronix hex (whose end
    // record is fixed) keep no start address.
    if (std::string(format) == "srec" || std::string(format) == "symbolsrec") {
      EXPECT_EQ(start, fmtcmp::elf_entry(b.elf)) << format;
    }
    // As a link input (-b) the file is accepted.
    vktest::run_result r = vktest::link(
        abi, {"-b", format, out, "--oformat", "binary", "-o", b.dir.file("again.bin")});
    EXPECT_EQ(r.status, 0) << format << ": " << r.err;
  }
}

// Code that reaches its data through the TOC: the ELF backend's part of the
// link (.TOC., the TOC-relative relocations) is done for the image formats
// as for ELF, so every format holds the bytes of the ELF link.
const char kTocProgram[] = R"(int table[8] = {3, 1, 4, 1, 5, 9, 2, 6};
const char name[] = "table";
int pick(int i) { return table[i & 7] + name[i & 3]; }
void _start(void) { table[0] = pick(table[1]); }
)";

const char kTocScript[] = R"(ENTRY(_start)
SECTIONS {
  . = 0x10000;
  .text : { *(.text*) }
  .rodata : { *(.rodata*) }
  .data : { *(.data*) *(.toc*) *(.got*) }
}
)";

TEST_P(Oformat, TocCodeGivesTheImageOfTheElfLink) {
  const vktest::target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  const std::string object = dir.file("t.o");
  const std::string script = dir.file("t.ld");
  const std::string elf = dir.file("t.elf");
  vktest::write_file(script, kTocScript);
  const std::string triple = abi.name == std::string("ppc64le") ? "powerpc64le-linux-gnu"
                                                                : "powerpc64-linux-gnu";
  vktest::run_result c = vktest::compile_c(triple, kTocProgram, object, {"-O2"});
  ASSERT_EQ(c.status, 0) << c.err;
  vktest::run_result ld = vktest::link(abi, {"-T", script, object, "-o", elf});
  ASSERT_EQ(ld.status, 0) << ld.err;
  const fmtcmp::image want = fmtcmp::normalize(fmtcmp::elf_load_image(elf));
  ASSERT_FALSE(want.empty());

  std::map<std::string, std::string> out;
  for (const char* format : {"binary", "ihex", "srec"}) {
    out[format] = dir.file(std::string("t.") + format);
    vktest::run_result r =
        vktest::link(abi, {"-T", script, "--oformat", format, object, "-o", out[format]});
    ASSERT_EQ(r.status, 0) << format << ": " << r.err;
    EXPECT_EQ(r.err, "") << format;
  }
  std::string error;
  bool unsupported = false;
  const std::string theirs = dir.file("objcopy.bin");
  ASSERT_TRUE(fmtcmp::objcopy_to(elf, "binary", theirs, &error, &unsupported)) << error;
  EXPECT_TRUE(vktest::read_file(out["binary"]) == vktest::read_file(theirs));

  fmtcmp::image got;
  uint64_t start = 0;
  ASSERT_TRUE(fmtcmp::decode_ihex(vktest::read_file(out["ihex"]), &got, &start, &error)) << error;
  EXPECT_EQ(fmtcmp::normalize(got), want) << fmtcmp::describe(fmtcmp::normalize(got));
  got.clear();
  ASSERT_TRUE(fmtcmp::decode_srec(vktest::read_file(out["srec"]), &got, &start, &error)) << error;
  EXPECT_EQ(fmtcmp::normalize(got), want) << fmtcmp::describe(fmtcmp::normalize(got));
  EXPECT_EQ(start, fmtcmp::elf_entry(elf));
}

INSTANTIATE_TEST_SUITE_P(Formats, Oformat, testing::ValuesIn(vktest::abis64()),
                         [](const testing::TestParamInfo<vktest::target_abi>& info) {
                           return std::string(info.param.name);
                         });

// The Verilog format can be written by the library but takes no part in a
// link: asking for it fails cleanly and leaves nothing behind.
TEST(OformatFailures, VerilogCannotBeLinkedInto) {
  built b;
  ASSERT_NO_FATAL_FAILURE(build(b, vktest::abi_ppc64()));
  const std::string out = b.dir.file("p.v");
  vktest::run_result r =
      vktest::link(vktest::abi_ppc64(), {"-T", b.script, "--oformat", "verilog", b.object, "-o", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("can not create hash table"), std::string::npos) << r.err;
  EXPECT_TRUE(vktest::absent(out));
}

// Damaged hex inputs: the reader's message, status 1, no output.
TEST(OformatFailures, DamagedHexInputs) {
  struct damaged {
    const char* name;
    const char* format;
    const char* text;
  };
  const damaged cases[] = {
      {"ihex bad checksum", "ihex", ":0400000001020304F0\n:00000001FF\n"},
      {"ihex bad digit", "ihex", ":04000000010G0304F2\n:00000001FF\n"},
      {"ihex truncated record", "ihex", ":0400000001020304\n"},
      {"srec bad checksum", "srec", "S1070000010203040\nS9030000FC\n"},
      {"srec bad digit", "srec", "S10700000102030Z0E\nS9030000FC\n"},
      {"srec truncated record", "srec", "S107000001\n"},
  };
  vktest::scratch_dir dir;
  for (const damaged& d : cases) {
    const std::string in = dir.file("in.hex");
    const std::string out = dir.file("out.bin");
    vktest::write_file(in, d.text);
    vktest::run_result r = vktest::vk({"-b", d.format, in, "--oformat", "binary", "-o", out});
    EXPECT_EQ(r.status, 1) << d.name << ": " << r.err;
    EXPECT_NE(r.err.find("in.hex"), std::string::npos) << d.name << ": " << r.err;
    EXPECT_TRUE(vktest::absent(out)) << d.name;
  }
}

}  // namespace
