// Static PowerPC32 programs linked through the library the way the front
// end's write phase drives it (inputs added to the port's link table,
// output sections laid out by the test, then the final link), run under
// qemu-ppc; the relocation hook's failures are checked on small inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/lib_link.h"
#include "common/testutil.h"
#include "objfile/arch.h"
#include "objfile/byteorder.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/linkorder.h"
#include "objfile/ppc32/ppc_elf_link.h"
#include "objfile/ppc32/ppc_elf_relocate.h"
#include "objfile/ppc32/ppc_elf_relocs.h"
#include "objfile/section.h"
#include "objfile/targets.h"
#include "ppc32/ppc32_test_util.h"

namespace {

using vktest::run;
using vktest::scratch_dir;

// Big-endian, to match the elf32-powerpc-freebsd output target in link_files; first_text_word and
// rela_ranges read their files in that order too.
constexpr const char* kTriple = "powerpc-unknown-freebsd15.1";

// Stands in for the library's error printer and turns each message into a string the tests can
// compare: the raw format, then "|" and the value for each %s, %u or %d. With the symbol target,
// the GOT message becomes its format followed by "|target".
void record(const char* format, ...) {
  vktest::lib_linker* l = vktest::lib_linker::current();
  if (l == nullptr) return;
  // The format and its string arguments are enough to tell the messages
  // apart; "%H" takes three arguments.
  std::string text = format;
  va_list ap;
  va_start(ap, format);
  // Walks the conversions in order because each va_arg must take the argument that belongs to it;
  // a skipped one would make a later %s read the wrong value. X, P and % take nothing from the
  // list, and a letter not named here uses up one pointer.
  for (const char* p = format; *p != '\0'; p++) {
    if (*p != '%') continue;
    p++;
    if (*p == 'H') {
      va_arg(ap, void*);
      va_arg(ap, void*);
      va_arg(ap, kam_vma);
    } else if (*p == 's') {
      const char* s = va_arg(ap, const char*);
      text += std::string("|") + (s != nullptr ? s : "");
    } else if (*p == 'X' || *p == 'P' || *p == '%') {
    } else if (*p == 'u' || *p == 'd') {
      text += "|" + std::to_string(va_arg(ap, int));
    } else {
      va_arg(ap, void*);
    }
  }
  va_end(ap);
  l->messages.push_back(text);
}
// Records the name with a prefix that tells an error from a warning, so that a test can look for
// an exact string such as "undefined:bump".
void on_undefined(kam_link_info*, const char* name, kam*, asection*, kam_vma, bool error) {
  if (vktest::lib_linker* l = vktest::lib_linker::current())
    l->messages.push_back(std::string(error ? "undefined:" : "undefined-warning:") + name);
}

// The tools needed to build and inspect the inputs. qemu-ppc is left to run_qemu, so the link
// checks still run on a machine without it.
bool have_tools() {
  return vktest::have_program("clang") && vktest::have_program("llvm-mc") &&
         vktest::have_program("llvm-readelf");
}

// Runs one link from start to end: add the inputs in the order given, lay out the sections, then
// link. Each step is tried only if those before it succeeded. The messages are handed back on
// failure too, which is what the failing cases examine.
bool link_files(const std::vector<std::string>& in, const std::string& out, bool relocatable,
                std::vector<std::string>* messages = nullptr) {
  vktest::lib_link_options o;
  o.target = "elf32-powerpc-freebsd";
  o.kind = relocatable ? kam_output_relocatable : kam_output_exec;
  vktest::lib_linker l(out, o);
  // Installed before the first input is added, so that problems found while reading inputs are
  // recorded as well.
  l.callbacks.print_error = record;
  l.callbacks.on_undefined = on_undefined;
  // One output section per input-section name in order of first
  // appearance; writable data starts a page of its own.
  vktest::lib_layout how;
  // The branch cases of InstructionFieldsAndTheirOverflowRules count on _start being at
  // 0x01800000: their targets 0x01800100 and 0x017fff00 are 0x100 ahead of it and 0x100 behind it.
  how.base = relocatable ? 0 : 0x01800000;
  how.discard_excluded = false;
  how.tls_segment = true;
  bool ok = l.ready();
  for (const std::string& f : in) ok = ok && l.add(f);
  ok = ok && l.lay_out(how);
  // A relocatable output has no entry point, so no symbol is asked for.
  ok = ok && l.link(relocatable ? nullptr : "_start");
  if (messages != nullptr) *messages = l.messages;
  return ok;
}

struct run_output {
  // The exit status, or -2 when qemu-ppc is missing; callers turn that into a skip after their
  // link checks are done.
  int status;
  std::string out;
};
run_output run_qemu(const std::string& exe) {
  if (!vktest::have_program("qemu-ppc")) return {-2, ""};
  // The time limit turns a wrongly linked program that loops into a failure instead of a test run
  // that hangs.
  auto r = run({"timeout", "20", "qemu-ppc", exe});
  return {r.status, r.out};
}

// Compiles a fixture with extra flags. A failed compile is reported, but the path is still
// returned, so the caller goes on and its link fails as well.
std::string compile(const scratch_dir& dir, const std::string& name,
                    const std::vector<std::string>& flags) {
  // The link is given no C library, so the code is built freestanding and without builtin
  // functions.
  std::vector<std::string> extra = {"-O2", "-ffreestanding", "-fno-builtin"};
  extra.insert(extra.end(), flags.begin(), flags.end());
  std::string tag;
  // The flags become part of the file name, as in static_main-fPIC.o, so objects made from one
  // source with different flags can lie side by side in a directory.
  for (const std::string& f : flags) tag += f;
  const std::string out = dir.file(name + tag + ".o");
  auto r = vktest::compile_c(kTriple, vktest::read_file(vktest::fixture("ppc32/" + name + ".c")),
                             out, extra);
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

std::string assemble(const scratch_dir& dir, const std::string& name, const std::string& text) {
  auto r = vktest::assemble(kTriple, text, dir.file(name));
  EXPECT_EQ(r.status, 0) << r.err;
  return dir.file(name);
}

// Builds the two halves of the test program. The parameter is one compiler flag for the code
// model, or an empty string for the default.
class StaticProgram : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies need no check of their own.
    if (!have_tools()) GTEST_SKIP() << "clang, llvm-mc or llvm-readelf missing";
    std::vector<std::string> flags;
    if (*GetParam() != '\0') flags.push_back(GetParam());
    main_o = compile(dir, "static_main", flags);
    other_o = compile(dir, "static_other", flags);
  }
  scratch_dir dir;
  std::string main_o, other_o;
};

TEST_P(StaticProgram, RunsWithItsStatusAndOutput) {
  const std::string exe = dir.file("prog");
  std::vector<std::string> messages;
  ASSERT_TRUE(link_files({main_o, other_o}, exe, false, &messages))
      << kam_error_text(kam_current_error()) << (messages.empty() ? "" : messages[0]);
  EXPECT_TRUE(messages.empty());
  auto r = run({"llvm-readelf", "-h", "-l", exe});
  EXPECT_EQ(r.status, 0);
  // llvm-readelf can complain about a malformed header on its error output and still exit with 0,
  // so the status alone is not enough.
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("PowerPC"), std::string::npos);
  const run_output o = run_qemu(exe);
  if (o.status == -2) GTEST_SKIP() << "qemu-ppc missing";
  EXPECT_EQ(o.status, 44);
  EXPECT_EQ(o.out, "hello from ppc32\n");
}

// Links in two steps. The second link sees just the combined object, so a relocation or symbol
// that the first step lost or moved wrongly shows up as a failed link or a different result.
TEST_P(StaticProgram, RelocatableOutputLinksAgainIntoTheSameProgram) {
  const std::string r_o = dir.file("both.o");
  ASSERT_TRUE(link_files({main_o, other_o}, r_o, true)) << kam_error_text(kam_current_error());
  auto rd = run({"llvm-readelf", "-r", r_o});
  EXPECT_EQ(rd.status, 0);
  EXPECT_EQ(rd.err.find("warning"), std::string::npos) << rd.err;
  const std::string exe = dir.file("again");
  ASSERT_TRUE(link_files({r_o}, exe, false)) << kam_error_text(kam_current_error());
  const run_output o = run_qemu(exe);
  if (o.status == -2) GTEST_SKIP() << "qemu-ppc missing";
  EXPECT_EQ(o.status, 44);
  EXPECT_EQ(o.out, "hello from ppc32\n");
}

// Gives the second half as an archive, named after main_o because it is main_o's reference to bump
// that calls for the member.
TEST_P(StaticProgram, ArchiveMemberIsTakenForAReference) {
  const std::string lib = dir.file("libother.a");
  auto ar = run({"llvm-ar", "rcs", lib, other_o});
  ASSERT_EQ(ar.status, 0) << ar.err;
  const std::string exe = dir.file("prog");
  std::vector<std::string> messages;
  ASSERT_TRUE(link_files({main_o, lib}, exe, false, &messages))
      << kam_error_text(kam_current_error()) << (messages.empty() ? "" : messages[0]);
  const run_output o = run_qemu(exe);
  if (o.status == -2) GTEST_SKIP() << "qemu-ppc missing";
  EXPECT_EQ(o.status, 44);
  EXPECT_EQ(o.out, "hello from ppc32\n");
}

// Leaves out the object that defines bump. The name is searched for among the messages, since
// other symbols may be reported before it.
TEST_P(StaticProgram, UndefinedReferenceFailsTheLink) {
  std::vector<std::string> messages;
  EXPECT_FALSE(link_files({main_o}, dir.file("undef"), false, &messages));
  EXPECT_NE(std::find(messages.begin(), messages.end(), "undefined:bump"), messages.end());
}

INSTANTIATE_TEST_SUITE_P(CodeModels, StaticProgram, ::testing::Values("", "-fPIC"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores: "-fPIC"
                           // loses its first two characters and becomes "PIC", and the empty flag
                           // needs a name of its own.
                           return std::string(*info.param ? info.param + 2 : "nonpic");
                         });

// One instruction and its relocation linked against `target' at a fixed
// address; what the link reports and the instruction word that results.
struct insn_case {
  const char* name;
  const char* text;  // the code of `_start'
  uint32_t target;   // the value of `target'
  bool links;
  const char* message;  // the first message, "" for none
  uint32_t word;        // the first word of .text when the link succeeds
  bool weak = false;    // `target' is an undefined weak symbol instead
};

// Finds the file offset of .text in llvm-readelf's section list and reads the word at the given
// index. It returns 0 when the section or the word is not there, which then shows up as a mismatch
// in the caller's comparison.
uint32_t first_text_word(const std::string& exe, uint64_t index = 0) {
  std::vector<uint8_t> b = vktest::read_bytes(exe);
  auto s = run({"llvm-readelf", "-S", "-W", exe});
  // The spaces keep the search from stopping at .rela.text.
  const size_t at = s.out.find(" .text ");
  if (at == std::string::npos) return 0;
  char name[32], type[32], addr[32], off[32];
  if (sscanf(s.out.c_str() + at, " %31s %31s %31s %31s", name, type, addr, off) != 4) return 0;
  const uint64_t o = strtoull(off, nullptr, 16) + 4 * index;
  if (o + 4 > b.size()) return 0;
  return uint32_t{b[o]} << 24 | uint32_t{b[o + 1]} << 16 | uint32_t{b[o + 2]} << 8 | b[o + 3];
}

// A conditional branch with a zero displacement and a relocation placed on it by hand. The hint
// bit 0x200000 reverses the default guess, which is taken for a backward branch and not taken for
// a forward one. So "taken" sets the bit going forward (0x41a2) and clears it going backward
// (0x4182), and "not taken" sets it going backward.
constexpr const char* kHinted = ".globl target\n.reloc ., R_PPC_REL14_BRTAKEN, target\nbc 12, 2, 0";
constexpr const char* kNotHinted =
    ".globl target\n.reloc ., R_PPC_REL14_BRNTAKEN, target\nbc 12, 2, 0";

TEST(Ppc32Relocate, InstructionFieldsAndTheirOverflowRules) {
  if (!have_tools()) GTEST_SKIP();
  // For 0x12348000, @l is 0x8000, which addi reads as negative, so @ha must be 0x1235 and not
  // 0x1234. The addi and ori rows share the kind R_PPC_ADDR16 but differ in range: addi refuses
  // 0x8000 while ori takes 0xfff0, so the limit depends on the instruction. The call to the absent
  // weak function stores 0x4000000 - 0x01800000 = 0x2800000, beyond the reach of bl, without a
  // report.
  const insn_case cases[] = {
      {"lis_ha_carries", "lis 3, target@ha", 0x12348000, true, "", 0x3c601235},
      {"lo_on_addi", "addi 3, 3, target@l", 0x12348000, true, "", 0x38638000},
      {"ori_takes_unsigned", "ori 3, 3, target", 0xfff0, true, "", 0x6063fff0},
      {"ori_overflows_past_16_bits", "ori 3, 3, target", 0x10000, false,
       "overflow:R_PPC_ADDR16:target", 0},
      {"addi_overflows_unsigned_range", "addi 3, 3, target", 0x8000, false,
       "overflow:R_PPC_ADDR16:target", 0},
      {"cmpli_accepts_either_sign", "cmplwi 3, target", 0xffff, true, "", 0x2803ffff},
      {"branch_out_of_range", "bl target", 0x08000000, false, "overflow:R_PPC_REL24:target", 0},
      {"abs_branch", "bla target", 0x100, true, "", 0x48000103},
      {"ha_of_undefined_weak_has_no_carry", "lis 3, target+0x8000@ha", 0, true, "", 0x3c600000,
       true},
      {"ha_of_defined_symbol_carries", "lis 3, target+0x8000@ha", 0, true, "", 0x3c600001},
      // Stored as far as the field goes, but not reported.
      {"call_to_absent_weak_function_is_quiet", "bl target+0x4000000", 0, true, "", 0x4a800001,
       true},
      {"taken_hint_on_a_forward_branch", kHinted, 0x01800100, true, "", 0x41a20100},
      {"taken_hint_inverted_on_a_backward_branch", kHinted, 0x017fff00, true, "", 0x4182ff00},
      {"not_taken_hint_set_on_a_backward_branch", kNotHinted, 0x017fff00, true, "", 0x41a2ff00},
  };
  for (const insn_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const std::string text = std::string(".text\n.globl _start\n_start:\n") + c.text + "\nblr\n";
    const std::string o = assemble(dir, "a.o", text);
    std::vector<std::string> in = {o};
    // A weak case has no second object, so target stays undefined. Otherwise target is an absolute
    // symbol from b.o, and the assembler cannot resolve it while making a.o.
    if (c.weak)
      in[0] = assemble(dir, "w.o", ".weak target\n" + text);
    else
      in.push_back(
          assemble(dir, "b.o", ".globl target\ntarget = " + std::to_string(c.target) + "\n"));
    std::vector<std::string> messages;
    const std::string exe = dir.file("a");
    EXPECT_EQ(link_files(in, exe, false, &messages), c.links);
    EXPECT_EQ(messages.empty() ? "" : messages[0], c.message);
    // The word is read only after a successful link, as a failed one need not leave a usable file.
    if (c.links) {
      EXPECT_EQ(first_text_word(exe), c.word) << std::hex << first_text_word(exe);
    }
  }
}

// Each input has one thing wrong with it. The symbol target is defined in the same object, so the
// first two failures come from the relocation kind and not from a missing definition.
TEST(Ppc32Relocate, KindsThisLinkCannotApplyFailCleanly) {
  if (!have_tools()) GTEST_SKIP();
  const struct {
    const char* name;
    const char* text;
    const char* message;
  } cases[] = {
      // No relocation scan ran, so no GOT entry was handed out.
      {"got_entry", "lwz 3, target@got(30)", "%X%H: no GOT entry for `%s'\n|target"},
      {"plt16_hi", ".reloc .+2, R_PPC_PLT16_HI, target\naddis 3, 3, 0",
       "%H: unresolvable %s relocation against symbol `%s'\n|R_PPC_PLT16_HI|target"},
      {"local24pc_undefined", "bl missing@local", "undefined:missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const std::string text = std::string(".text\n.globl _start\n_start:\n") + c.text +
                             "\nblr\n.globl target\ntarget:\nblr\n";
    const std::string o = assemble(dir, "a.o", text);
    std::vector<std::string> messages;
    EXPECT_FALSE(link_files({o}, dir.file("a"), false, &messages));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], c.message);
  }
}

// The relocations are placed at .+2 because the 16-bit immediate is the second half of a
// big-endian instruction word. Since callee is defined in the same object, the call needs no PLT
// entry.
TEST(Ppc32Relocate, InlinePltLoadsWithoutAnEntryBecomeNops) {
  if (!have_tools()) GTEST_SKIP();
  scratch_dir dir;
  // The loads of an inline PLT call: without a PLT entry for the symbol
  // they are not needed and become nops.
  const std::string o = assemble(dir, "a.o",
                                 ".text\n.globl _start\n_start:\n"
                                 ".reloc .+2, R_PPC_PLT16_HA, callee\n"
                                 "lis 12, 0\n"
                                 ".reloc .+2, R_PPC_PLT16_LO, callee\n"
                                 "lwz 12, 0(12)\n"
                                 "blr\n"
                                 ".globl callee\ncallee:\nblr\n");
  std::vector<std::string> messages;
  const std::string exe = dir.file("a");
  EXPECT_TRUE(link_files({o}, exe, false, &messages)) << (messages.empty() ? "" : messages[0]);
  EXPECT_TRUE(messages.empty());
  auto r = run({"llvm-objdump", "-d", "--no-show-raw-insn", exe});
  size_t nops = 0;
  for (size_t at = r.out.find("\tnop"); at != std::string::npos; at = r.out.find("\tnop", at + 1))
    nops++;
  // One for the lis and one for the lwz. A count of 1 would mean half of the address load was left
  // in the code.
  EXPECT_EQ(nops, 2u) << r.out;
}

// The sections of type SHT_RELA of a big-endian ELF32 file: (offset, size).
std::vector<std::pair<uint64_t, uint64_t>> rela_ranges(const std::vector<uint8_t>& b) {
  // Reads n bytes as a big-endian number and stops at the end of the file instead of running past
  // it.
  auto get = [&](uint64_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n && at + i < b.size(); i++) v = v << 8 | b[at + i];
    return v;
  };
  std::vector<std::pair<uint64_t, uint64_t>> out;
  // Fields of the ELF32 file header: e_shoff at 0x20, e_shentsize at 0x2e and e_shnum at 0x30.
  const uint64_t shoff = get(0x20, 4), shentsize = get(0x2e, 2), shnum = get(0x30, 2);
  for (uint64_t i = 0; i < shnum; i++) {
    const uint64_t h = shoff + i * shentsize;
    // In a section header the type is at 4, the file offset at 0x10 and the size at 0x14. Sections
    // smaller than one 12-byte record are left out, so the caller can take a random number modulo
    // size / 12 without dividing by zero.
    if (get(h + 4, 4) == 4 && get(h + 0x14, 4) >= 12)
      out.push_back({get(h + 0x10, 4), get(h + 0x14, 4)});
  }
  return out;
}

TEST(Ppc32Relocate, DamagedRelocationsFailCleanly) {
  // Random changes to the relocation records (kinds, offsets, symbols,
  // addends) are applied or refused, never a crash or a write outside the
  // section; both final and relocatable links.
  if (!have_tools()) GTEST_SKIP();
  scratch_dir dir;
  const std::string main_o = compile(dir, "static_main", {"-fPIC"});
  const std::string other_o = compile(dir, "static_other", {});
  const std::vector<uint8_t> good = vktest::read_bytes(main_o);
  const auto ranges = rela_ranges(good);
  ASSERT_FALSE(ranges.empty());
  // The fixed seed gives the same damage in each run, so a failing round can be repeated.
  std::mt19937 rng(41);
  int failed = 0;
  for (int round = 0; round < 80; round++) {
    std::vector<uint8_t> bad = good;
    const auto& r = ranges[rng() % ranges.size()];
    // Picks the start of one whole record: in a section of 60 bytes it is one of 0, 12, 24, 36 and
    // 48.
    const uint64_t entry = r.first + (rng() % (r.second / 12)) * 12;
    // Byte 7 is the low byte of r_info, the type. These rounds are even, so they go through the
    // final link; the relocatable link gets the odd rounds, where up to three bytes of the record
    // change.
    if (round % 4 == 0) {
      bad[entry + 7] = static_cast<uint8_t>(rng());  // the kind alone
    } else {
      for (int k = 0; k < 3; k++) bad[entry + rng() % 12] = static_cast<uint8_t>(rng());
    }
    const std::string path = dir.file("bad.o");
    vktest::write_bytes(path, bad);
    std::vector<std::string> messages;
    const bool ok = link_files({path, other_o}, dir.file("bad.out"), round % 2 == 1, &messages);
    if (!ok) failed++;
  }
  // A damaged record may still be a valid one, so no single round is required to fail. At least
  // one failure shows that the damage reached the link's checks.
  EXPECT_GT(failed, 0);
}

TEST(Ppc32Relocate, SmallPicCodeWithoutTheScanFailsCleanly) {
  // -fpic code loads addresses from GOT entries, which the emulation's
  // relocation scan hands out; a link that skipped the scan fails naming
  // the relocation instead of writing a wrong offset.
  if (!have_tools()) GTEST_SKIP();
  scratch_dir dir;
  std::vector<std::string> messages;
  const std::string exe = dir.file("prog");
  EXPECT_FALSE(
      link_files({compile(dir, "static_main", {"-fpic"}), compile(dir, "static_other", {"-fpic"})},
                 exe, false, &messages));
  ASSERT_FALSE(messages.empty());
  bool got16 = false;
  // Compares only the start of each message, up to the bar before the symbol name, because which
  // symbol comes first depends on the compiled code.
  for (const std::string& m : messages)
    got16 = got16 || m.rfind("%X%H: no GOT entry for `%s'\n|", 0) == 0;
  EXPECT_TRUE(got16) << messages[0];
}

TEST(Ppc32Relocate, RelocatableLinkMovesPltCallAddendsWithGot2) {
  // The addend of a -fPIC call through the PLT is its input's GOT pointer
  // offset inside .got2; a relocatable link moves it with that .got2.
  if (!have_tools()) GTEST_SKIP();
  scratch_dir dir;
  const std::string main_o = compile(dir, "static_main", {"-fPIC"});
  const std::string other_o = compile(dir, "static_other", {"-fPIC"});
  const std::string r_o = dir.file("both.o");
  // The order matters: with other_o first, main_o's .got2 lands behind that of other_o and its
  // addends have to grow by that section's size.
  ASSERT_TRUE(link_files({other_o, main_o}, r_o, true));
  auto sections = run({"llvm-readelf", "-S", "-W", other_o});
  const size_t at = sections.out.find(" .got2 ");
  ASSERT_NE(at, std::string::npos);
  char name[32], type[32], addr[32], off[32], size[32];
  ASSERT_EQ(
      sscanf(sections.out.c_str() + at, " %31s %31s %31s %31s %31s", name, type, addr, off, size),
      5);
  const uint64_t got2_size = strtoull(size, nullptr, 16);
  // With an empty .got2 the addends would not move, and the test could not tell a correct link
  // from one that ignores them.
  ASSERT_NE(got2_size, 0u);
  auto before = run({"llvm-readelf", "-r", main_o});
  auto after = run({"llvm-readelf", "-r", r_o});
  char want_before[64], want_after[64];
  snprintf(want_before, sizeof want_before, "+ %llx", 0x8000ull);
  // With a .got2 of 0x10 bytes, for example, an addend of 0x8000 must come out as "+ 8010".
  snprintf(want_after, sizeof want_after, "+ %llx",
           static_cast<unsigned long long>(0x8000 + got2_size));
  EXPECT_NE(before.out.find(want_before), std::string::npos) << before.out;
  size_t calls = 0, moved = 0;
  for (size_t p = after.out.find("R_PPC_PLTREL24"); p != std::string::npos;
       p = after.out.find("R_PPC_PLTREL24", p + 1)) {
    calls++;
    const std::string line = after.out.substr(p, after.out.find('\n', p) - p);
    if (line.find(want_after) != std::string::npos) moved++;
  }
  // Both counts must be 3: the first shows that no call lost its PLT relocation, the second that
  // each one was moved.
  EXPECT_EQ(calls, 3u) << after.out;
  EXPECT_EQ(moved, 3u) << after.out;
  const std::string exe = dir.file("again");
  ASSERT_TRUE(link_files({r_o}, exe, false));
  const run_output o = run_qemu(exe);
  if (o.status == -2) GTEST_SKIP() << "qemu-ppc missing";
  EXPECT_EQ(o.status, 44);
}

TEST(Ppc32Relocate, LocalExecTlsIsOffsetFromTheThreadPointer) {
  // The thread pointer sits 0x7000 past the start of the TLS block.
  if (!have_tools()) GTEST_SKIP();
  scratch_dir dir;
  // The 16 bytes in front of x give it an offset of its own, so the result depends on the symbol
  // as well as on the thread pointer bias.
  const std::string o = assemble(dir, "tls.o",
                                 ".text\n.globl _start\n_start:\n"
                                 "addis 3, 2, x@tprel@ha\n"
                                 "addi 3, 3, x@tprel@l\n"
                                 "blr\n"
                                 ".section .tbss,\"awT\",@nobits\n"
                                 ".space 16\n"
                                 "x: .space 4\n");
  std::vector<std::string> messages;
  const std::string exe = dir.file("tls");
  ASSERT_TRUE(link_files({o}, exe, false, &messages))
      << (messages.empty() ? kam_error_text(kam_current_error()) : messages[0]);
  // 0x10 - 0x7000: @ha 0, @l 0x9010.
  EXPECT_EQ(first_text_word(exe, 0), 0x3c620000u);
  EXPECT_EQ(first_text_word(exe, 1), 0x38639010u);
}

TEST(Ppc32Relocate, SmallDataProgramRuns) {
  // No tool makes small-data relocations: the 16-bit kinds of a tool-made
  // object are changed to R_PPC_EMB_SDA21 (its offset made odd, pointing
  // into the instruction as some producers do) and R_PPC_SDAREL16.
  if (!have_tools()) GTEST_SKIP();
  scratch_dir dir;
  // The program sets r13 to _SDA_BASE_ itself, adds 30 and 12 and leaves with the sum, so a wrong
  // offset in either load changes the exit status. The base lies 0x8000 past the start of the
  // data, which puts small at the lowest offset a signed 16-bit field can hold.
  const std::string o = assemble(dir, "sda.o",
                                 ".text\n.globl _start\n_start:\n"
                                 "lis 13, _SDA_BASE_@ha\n"
                                 "addi 13, 13, _SDA_BASE_@l\n"
                                 "lwz 3, small@l(0)\n"
                                 "addi 4, 13, small2@l\n"
                                 "lwz 4, 0(4)\n"
                                 "add 3, 3, 4\n"
                                 "li 0, 1\n"
                                 "sc\n"
                                 ".section .sdata,\"aw\"\n"
                                 ".globl _SDA_BASE_\n"
                                 "base:\n"
                                 "small: .long 30\n"
                                 "small2: .long 12\n"
                                 "_SDA_BASE_ = base + 0x8000\n");
  ppc32test::elf32_edit e(o);
  // Relocations count from 0 in the order of the code: 0 and 1 set up r13, 2 is the load of small
  // and 3 is the address of small2.
  e.set_reloc_type(".rela.text", 2, R_PPC_EMB_SDA21);
  const uint64_t rel2 = e.section_offset(".rela.text") + 2 * 12;
  // The first word of a record is its offset. The assembler pointed it at the immediate, 2 bytes
  // into the instruction, so taking 1 away leaves it 1 byte in.
  e.write(rel2, 4, e.read(rel2, 4) - 1);  // the instruction's offset + 1
  e.set_reloc_type(".rela.text", 3, R_PPC_SDAREL16);
  const std::string patched = dir.file("patched.o");
  e.save(patched);
  std::vector<std::string> messages;
  const std::string exe = dir.file("sda");
  ASSERT_TRUE(link_files({patched}, exe, false, &messages))
      << (messages.empty() ? kam_error_text(kam_current_error()) : messages[0]);
  // lwz 3, small-_SDA_BASE_(13)
  auto d = run({"llvm-objdump", "-d", "--no-show-raw-insn", exe});
  // The instruction was written with base register 0. Seeing 13 here shows that the link filled in
  // the register as well as the offset.
  EXPECT_NE(d.out.find("lwz 3, -32768(13)"), std::string::npos) << d.out;
  const run_output r = run_qemu(exe);
  if (r.status == -2) GTEST_SKIP() << "qemu-ppc missing";
  EXPECT_EQ(r.status, 42);
}

TEST(Ppc32Relocate, VleSplitFieldInsertion) {
  if (!have_tools()) GTEST_SKIP();
  scratch_dir dir;
  const std::string o = assemble(dir, "v.o", ".text\n.long 0, 0\n");
  ppc32test::opened f(o);
  ASSERT_TRUE(f.recognised);
  asection* text = kam_find_section(f.abfd, ".text");
  ASSERT_NE(text, nullptr);
  ASSERT_EQ(text->size, 8u);
  // The upper five bits of the value go to bit 16 in format A and to bit 21 in format D; the low
  // 11 bits stay at the bottom. For 0x1234 these are 2 and 0x234, so A adds 0x20234 and D adds
  // 0x400234. With fixup set, the format the instruction itself uses wins over the one asked for.
  const struct {
    const char* name;
    uint32_t insn;
    ppc32_split16_format fmt;
    bool fixup;
    uint32_t value;
    uint32_t want;
  } cases[] = {
      // e_li: the sign of the 16-bit value fills bits 0x7800.
      {"e_li_negative", 0x70000000, SPLIT16A, false, 0x8123, 0x70107923},
      {"e_li_positive", 0x70007800, SPLIT16A, false, 0x0123, 0x70000123},
      {"16a_asked_d_with_fixup_uses_a", 0x7000C000, SPLIT16D, true, 0x1234, 0x7002C234},
      {"16a_asked_d_without_fixup_keeps_d", 0x7000C000, SPLIT16D, false, 0x1234, 0x7040C234},
      {"16d_asked_a_with_fixup_uses_d", 0x70008800, SPLIT16A, true, 0x1234, 0x70408A34},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buf[8] = {};
    // The instruction goes into the second word, so the offset argument is tested with a value
    // other than 0.
    kam_store_be32(c.insn, buf + 4);
    EXPECT_EQ(ppc_elf_vle_split16_insert(f.abfd, text, buf, 4, c.fmt, c.value, c.fixup),
              kam_reloc_done);
    EXPECT_EQ(kam_load_be32(buf + 4), c.want) << std::hex << kam_load_be32(buf + 4);
  }
  uint8_t buf[8] = {};
  // Four bytes from offset 6 would end at 10, beyond the 8 bytes of the section, so the insertion
  // must be refused.
  EXPECT_EQ(ppc_elf_vle_split16_insert(f.abfd, text, buf, 6, SPLIT16A, 1, false),
            kam_reloc_outside_section);
  ppc_elf_vle_split20_store(f.abfd, buf, 0x12345);
  // 0x12345 is split three ways: the low 11 bits 0x345 stay in place, the next five bits (4) go to
  // bit 16 and the top four (1) go to bit 11, giving 0x40000 + 0x800 + 0x345.
  EXPECT_EQ(kam_load_be32(buf), 0x00040B45u);
}

}  // namespace
