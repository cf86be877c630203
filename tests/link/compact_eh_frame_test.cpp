// The compact .eh_frame_hdr made from .eh_frame_entry inputs: each input is
// a table of {start of a code range relative to the entry, unwind data}
// pairs for one code section.  The link puts the tables after an 8-byte
// version-2 header in the order of their code, with a cannot-unwind entry
// after each table whose code is not followed directly by the next one's,
// and after the last.  Neither PowerPC backend defines the compact encoding
// or the cannot-unwind opcode, so such a link reports the missing hooks as
// assertion failures and fails; --noinhibit-exec keeps the output, whose
// table is read here.  Inconsistent tables fail the link with a message.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/e2e.h"
#include "common/elf_patch.h"

namespace {

using vktest::run_result;
using vktest::target_abi;

bool tools_present() {
  return vktest::have_program("llvm-mc") && vktest::have_program("llvm-readelf") &&
         vktest::have_program("llvm-nm");
}

// Code in .text with two described ranges; the symbols the test reads sit
// beside the local labels the tables refer to (a table's relocation must
// name its code section, not a global symbol).
const char kFirst[] = R"(
	.text
	.globl _start, a0, a1, a_end
_start:
a0:
.La0:	nop
	nop
a1:
.La1:	nop
	blr
a_end:
	.section .eh_frame_entry,"a",@progbits
	.long .La0 - .
	.long 0x11111111
	.long .La1 - .
	.long 0x22222222
)";

// Hot code, which the scripts place ahead of .text: its table comes first
// although its file comes later.
const char kHot[] = R"(
	.section .text.hot,"ax",@progbits
	.globl b0
b0:
.Lb0:	nop
	blr
	.section .eh_frame_entry,"a",@progbits
	.long .Lb0 - .
	.long 0x33333333
)";

// Code that nothing describes, between the first file's code and the last.
const char kGap[] = R"(
	.text
	.globl d0
d0:	nop
	blr
)";

const char kLast[] = R"(
	.text
	.globl c0, c_end
c0:
.Lc0:	nop
	blr
c_end:
	.section .eh_frame_entry,"a",@progbits
	.long .Lc0 - .
	.long 0x44444444
)";

std::map<std::string, uint64_t> symbols_of(const std::string& file) {
  run_result r = vktest::run({"llvm-nm", file});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, uint64_t> out;
  std::istringstream in(r.out);
  std::string value, type, name;
  while (in >> value >> type >> name) out[name] = std::stoull(value, nullptr, 16);
  return out;
}

// Address and size of the PT_GNU_EH_FRAME segment; {0, 0} without one.
std::pair<uint64_t, uint64_t> eh_frame_segment(const std::string& file) {
  run_result r = vktest::run({"llvm-readelf", "-l", file});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string type, offset, vaddr, paddr, filesz;
    if (ls >> type >> offset >> vaddr >> paddr >> filesz && type == "GNU_EH_FRAME")
      return {std::stoull(vaddr, nullptr, 16), std::stoull(filesz, nullptr, 16)};
  }
  return {0, 0};
}

struct abi_case {
  const target_abi* abi;
};
void PrintTo(const abi_case& c, std::ostream* os) { *os << c.abi->name; }

// One link of the four files: the entries the table must hold, as the
// symbol each one starts at and its unwind data (0 for a cannot-unwind
// entry, as no backend has an opcode for it).
struct layout_case {
  const char* name;
  std::vector<std::string> flags;
  std::vector<std::pair<std::string, uint32_t>> entries;
};

class CompactTable : public testing::TestWithParam<abi_case> {};

TEST_P(CompactTable, EntriesFollowTheirCodeInAddressOrder) {
  if (!tools_present()) GTEST_SKIP() << "llvm-mc, llvm-readelf or llvm-nm not found";
  const target_abi& abi = *GetParam().abi;
  vktest::scratch_dir dir;
  std::vector<std::string> objects;
  for (const auto& [name, text] : std::vector<std::pair<std::string, const char*>>{
           {"first.o", kFirst}, {"hot.o", kHot}, {"gap.o", kGap}, {"last.o", kLast}}) {
    objects.push_back(dir.file(name));
    run_result a = vktest::assemble(abi.triple, text, objects.back());
    ASSERT_EQ(a.status, 0) << a.err;
  }
  const std::vector<layout_case> cases = {
      // The hot code ends where the first file's starts: no terminator
      // between them; the unrelated code before the last file's makes one.
      {"plain",
       {},
       {{"b0", 0x33333333}, {"a0", 0x11111111}, {"a1", 0x22222222}, {"a_end", 0},
        {"c0", 0x44444444}, {"c_end", 0}}},
      // Unreferenced code goes with its table; the kept code keeps its own.
      {"gc", {"--gc-sections"}, {{"a0", 0x11111111}, {"a1", 0x22222222}, {"a_end", 0}}},
  };
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file(std::string(c.name) + ".out");
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-static", "-o", out});
    args.insert(args.end(), objects.begin(), objects.end());

    // The missing hooks fail the link: one report per terminator and one
    // for the header, and no output.
    run_result l = vktest::link(abi, args);
    EXPECT_EQ(l.status, 1);
    EXPECT_TRUE(vktest::absent(out));
    size_t terminators = 0;
    for (const auto& e : c.entries) terminators += e.second == 0;
    std::istringstream err(l.err);
    std::string line;
    size_t reports = 0;
    while (std::getline(err, line)) {
      EXPECT_EQ(line.rfind(vktest::vk_path() + ": KAM ", 0), 0u) << line;
      EXPECT_NE(line.find(" assertion fail "), std::string::npos) << line;
      reports++;
    }
    EXPECT_EQ(reports, terminators + 1) << l.err;

    args.insert(args.begin(), "--noinhibit-exec");
    l = vktest::link(abi, args);
    ASSERT_EQ(l.status, 0) << l.err;
    const auto syms = symbols_of(out);
    const vktest::elf_patch elf = vktest::elf_patch::load(out);
    const int hdr = elf.find(".eh_frame_hdr");
    ASSERT_GE(hdr, 0);
    const uint64_t at = elf.get(hdr, vktest::shdr_field::offset);
    const uint64_t addr = elf.get(hdr, vktest::shdr_field::addr);
    const uint64_t size = elf.get(hdr, vktest::shdr_field::size);
    ASSERT_EQ(size, 8 + 8 * c.entries.size());
    // Version 2, the (absent) encoding, and the number of entries.
    EXPECT_EQ(elf.read(at, 1), 2u);
    EXPECT_EQ(elf.read(at + 1, 1), 0u);
    EXPECT_EQ(elf.read(at + 2, 2), 0u);
    EXPECT_EQ(elf.read(at + 4, 4), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); i++) {
      SCOPED_TRACE(c.entries[i].first);
      ASSERT_EQ(syms.count(c.entries[i].first), 1u);
      const uint64_t where = addr + 8 + 8 * i;
      const uint64_t start = syms.at(c.entries[i].first);
      EXPECT_EQ(elf.read(at + 8 + 8 * i, 4), static_cast<uint32_t>(start - where));
      EXPECT_EQ(elf.read(at + 12 + 8 * i, 4), c.entries[i].second);
    }
    // The unwinder finds the header through its segment and the symbol.
    EXPECT_EQ(eh_frame_segment(out), std::make_pair(addr, size));
    ASSERT_EQ(syms.count("__GNU_EH_FRAME_HDR"), 1u);
    EXPECT_EQ(syms.at("__GNU_EH_FRAME_HDR"), addr);
  }
}

INSTANTIATE_TEST_SUITE_P(Abis, CompactTable,
                         testing::Values(abi_case{&vktest::abi_ppc64()},
                                         abi_case{&vktest::abi_ppc64le()},
                                         abi_case{&vktest::abi_ppc32()}),
                         [](const testing::TestParamInfo<abi_case>& info) {
                           return std::string(info.param.abi->name);
                         });

// Tables the link cannot place or that contradict their code: the message,
// status 1 and no output.
struct refusal_case {
  const char* name;
  const char* source;  // the one input
  const char* script;  // "": the built-in script
  const char* message;  // after "vk: "; "%O" stands for the object
  bool final_link;      // the message fails the final link
};

// Code of two ranges; the cases append its table.
const char kOneRange[] = R"(
	.text
	.globl _start
_start:
.L0:	nop
	nop
.L1:	nop
	blr
.Lend:
	.section .eh_frame_entry,"a",@progbits
)";

TEST(CompactTableRefusals, MessagesAndNoOutput) {
  if (!tools_present()) GTEST_SKIP() << "llvm-mc, llvm-readelf or llvm-nm not found";
  const target_abi& abi = vktest::abi_ppc64();
  const std::string two_sections = R"(
SECTIONS {
  . = 0x10000000;
  .text : { *(.text) *(.text.hot) }
  .eh_frame_hdr : { *(.eh_frame_hdr) *first.o(.eh_frame_entry) }
  .more : { *(.eh_frame_entry) }
}
)";
  const std::vector<refusal_case> cases = {
      {"not in order", ".long .L1 - .\n.long 1\n.long .L0 - .\n.long 2\n", "",
       "%O: .eh_frame_entry not in order", true},
      {"equal starts", ".long .L0 - .\n.long 1\n.long .L0 - .\n.long 2\n", "",
       "%O: .eh_frame_entry not in order", true},
      {"past the code", ".long .L0 - .\n.long 1\n.long .Lend - .\n.long 2\n", "",
       "%O: .eh_frame_entry points past end of text section", true},
      {"odd size", ".long .L0 - .\n.long 1\n.byte 0\n", "",
       "%O: .eh_frame_entry invalid input section size", true},
      {"half an entry", ".long .L0 - .\n.long 1\n.long .L1 - .\n", "",
       "%O: .eh_frame_entry invalid input section size", true},
      {"no code named", ".long 0\n.long 1\n", "", "failed to parse EH frame entries", false},
      {"data in the header's section", ".long .L0 - .\n.long 1\n",
       "SECTIONS { .text : { *(.text) } .eh_frame_hdr : { *(.eh_frame_hdr) *(.eh_frame_entry) "
       "LONG(0) } }",
       "invalid contents in .eh_frame_hdr section", true},
      {"header apart from the tables", ".long .L0 - .\n.long 1\n",
       "SECTIONS { .text : { *(.text) } .hdr : { *(.eh_frame_hdr) } .tables : { "
       "*(.eh_frame_entry) } }",
       "invalid contents in .tables section", true},
  };
  vktest::scratch_dir dir;
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string obj = dir.file("first.o");
    run_result a = vktest::assemble(abi.triple, std::string(kOneRange) + c.source, obj);
    ASSERT_EQ(a.status, 0) << a.err;
    const std::string out = dir.file("out");
    std::vector<std::string> args = {"-static", "-o", out, obj};
    if (*c.script != '\0') {
      vktest::write_file(dir.file("link.t"), c.script);
      args.insert(args.end(), {"-T", dir.file("link.t")});
    }
    run_result l = vktest::link(abi, args);
    std::string message = c.message;
    if (message.rfind("%O", 0) == 0) message = obj + message.substr(2);
    std::string expected = vktest::vk_path() + ": " + message + "\n";
    if (c.final_link) expected += vktest::vk_path() + ": final link failed: bad value\n";
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(l.err, expected);
    EXPECT_TRUE(vktest::absent(out));
  }

  // Tables of two files that a script sends to different output sections.
  const std::string first = dir.file("first.o"), second = dir.file("second.o");
  ASSERT_EQ(vktest::assemble(abi.triple, std::string(kOneRange) + ".long .L0 - .\n.long 1\n",
                             first)
                .status,
            0);
  ASSERT_EQ(vktest::assemble(abi.triple, kHot, second).status, 0);
  vktest::write_file(dir.file("two.t"), two_sections);
  const std::string out = dir.file("out");
  run_result l = vktest::link(abi, {"-static", "-o", out, "-T", dir.file("two.t"), first, second});
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.err, vktest::vk_path() +
                       ": invalid output section for .eh_frame_entry: .more\n" +
                       vktest::vk_path() + ": final link failed: bad value\n");
  EXPECT_TRUE(vktest::absent(out));
}

// DWARF .eh_frame tables and compact ones do not mix: the file that
// brings the second kind is refused, in either order (the later files of
// a DWARF link are looked at only for compact tables).
TEST(CompactTableRefusals, DwarfAndCompactTablesDoNotMix) {
  if (!tools_present()) GTEST_SKIP() << "llvm-mc, llvm-readelf or llvm-nm not found";
  const target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  const std::string compact = dir.file("compact.o"), dwarf = dir.file("dwarf.o"),
                    more = dir.file("more.o");
  ASSERT_EQ(vktest::assemble(abi.triple, kFirst, compact).status, 0);
  for (const auto& [file, name] : {std::pair{dwarf, "f"}, std::pair{more, "g"}}) {
    const std::string source = std::string("\t.text\n\t.globl ") + name + "\n" + name +
                               ":\n\t.cfi_startproc\n\tnop\n\tblr\n\t.cfi_endproc\n";
    ASSERT_EQ(vktest::assemble(abi.triple, source, file).status, 0);
  }
  const std::string out = dir.file("out");
  struct order_case {
    std::vector<std::string> inputs;
    std::string named;  // the file the message names
  };
  const order_case cases[] = {{{dwarf, more, compact}, dwarf}, {{compact, dwarf}, dwarf}};
  for (const order_case& c : cases) {
    std::vector<std::string> args = {"-static", "--eh-frame-hdr", "-o", out};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    run_result l = vktest::link(abi, args);
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(l.err, vktest::vk_path() +
                         ": compact frame descriptions incompatible with DWARF2 .eh_frame from " +
                         c.named + "\n");
    EXPECT_TRUE(vktest::absent(out));
  }
}

}  // namespace
