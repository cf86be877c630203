// PowerPC64 programs linked by vk and run under qemu: calls across objects,
// globals reached through the TOC and (position-independent code) through
// GOT entries, data and function pointers, strings and switch tables; the
// same objects through an archive, a user script, a relocatable link and a
// map file.  Bad inputs end with the library's message, status 1 and no
// output.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::target_abi;

// Each part of the result depends on relocated addresses: fp and table_ptr are data words holding
// addresses defined in lib.c. The number printed is table_ptr[2] + pick(3) + sum_table() = 30 + 12
// + 0 = 42. Then counter goes from 40 to 45, fp(2) gives 45 + 2 = 47, and main returns 47 + 45 -
// 50 = 42. The weak symbols have no definition in the link, so a nonzero address for either ends
// the program with 1.
const char kMainC[] = R"(#include "vkrt.h"
extern int counter;
extern long table[];
extern const char* greeting;
extern long sum_table(void);
int add(int);
int pick(int);
const char* name(int);
__attribute__((weak)) int absent_fn(int);
extern int absent_var __attribute__((weak));
static int local_state = 5;
int (*fp)(int) = add;
long* table_ptr = table;
int main(void) {
  vk_puts(greeting);
  vk_puts(name(2));
  vk_puts("\n");
  vk_put_long(table_ptr[2] + pick(3) + sum_table());
  vk_puts("\n");
  if (&absent_fn != 0 || &absent_var != 0) return 1;
  counter += local_state;
  return fp(2) + counter - 50;
}
)";

// The values are tied to main.c and to kStatus and kOut: changing one table element, case or the
// counter changes the printed number or the status. sum_table() adds 1 + 2 + 30 and takes off 33,
// so it gives 0 unless an element is read from the wrong address. The six consecutive cases with
// irregular results make pick() a candidate for a jump table. The damaged-input tests compile this
// text too.
const char kLibC[] = R"(int counter = 40;
long table[] = {1, 2, 30};
const char* greeting = "hi ";
static const char* names[] = {"zero", "one", "two"};
int add(int a) { return counter + a; }
const char* name(int i) { return names[i]; }
long sum_table(void) {
  long s = 0;
  for (int i = 0; i < 3; i++) s += table[i];
  return s - 33;
}
int pick(int v) {
  switch (v) {
    case 0: return 11;
    case 1: return 13;
    case 2: return 17;
    case 3: return 12;
    case 4: return 23;
    case 5: return 29;
    default: return -1;
  }
}
)";

// The exit status and the number in kOut are both 42 but come from separate sums in main(), so the
// two checks can fail independently.
constexpr int kStatus = 42;
const char kOut[] = "hi two\n42\n";

// One way of compiling main.c and lib.c. The name becomes the end of the test's name, so it must
// be unique among the cases and hold only letters, digits and underscores.
struct build_case {
  const char* name;
  std::vector<std::string> cflags;
};
// googletest finds this by argument-dependent lookup and prints the case's name in failure
// messages in place of a dump of the struct.
void PrintTo(const build_case& c, std::ostream* os) { *os << c.name; }

// For the ABI named ppc64le and the case O2 this gives "ppc64le_O2".
std::string case_name(const target_abi& abi, const build_case& c) {
  return std::string(abi.name) + "_" + c.name;
}

class Ppc64Programs : public testing::TestWithParam<std::tuple<target_abi, build_case>> {
 protected:
  // Compiles start.o, main.o and lib.o into DIR; false (with a failure)
  // when clang fails.
  bool compile(const vktest::scratch_dir& dir) {
    const auto& [abi, c] = GetParam();
    start_ = vktest::start_object(dir, abi);
    if (start_.empty()) {
      // A function that returns bool cannot use the ASSERT macros, which return void. The failure
      // is recorded here and the caller leaves its test on false.
      ADD_FAILURE() << "start file";
      return false;
    }
    for (const auto& [file, text] : {std::pair{"main.c", kMainC}, std::pair{"lib.c", kLibC}}) {
      const std::string src = dir.file(file);
      vktest::write_file(src, text);
      // Drops the final "c" and appends "o", so main.c becomes main.o beside it. The names set
      // after the loop rely on this.
      const std::string obj = src.substr(0, src.size() - 1) + "o";
      vktest::run_result r = vktest::cc(abi, src, obj, c.cflags);
      if (r.status != 0) {
        ADD_FAILURE() << r.err;
        return false;
      }
    }
    main_ = dir.file("main.o");
    lib_ = dir.file("lib.o");
    return true;
  }

  // Must be a test's last step: GTEST_SKIP returns from this helper only, and statements after the
  // call would still run. Link checks made before it count even on a machine without qemu.
  void expect_runs(const std::string& prog) {
    const target_abi& abi = std::get<0>(GetParam());
    if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
    vktest::run_result r = vktest::run_on(abi, prog);
    EXPECT_EQ(r.status, kStatus) << r.err;
    EXPECT_EQ(r.out, kOut);
  }

  // Hides vktest::link for the tests of this class and supplies the ABI from the test's parameter.
  vktest::run_result link(const std::vector<std::string>& args) {
    return vktest::link(std::get<0>(GetParam()), args);
  }

  // Paths of the objects, set by compile(); the last two stay empty when it returns false.
  std::string start_, main_, lib_;
};

TEST_P(Ppc64Programs, Objects) {
  vktest::scratch_dir dir;
  // compile() has already recorded the failure, so leaving the test is enough.
  if (!compile(dir)) return;
  const std::string prog = dir.file("prog");
  vktest::run_result l = link({"-static", "-o", prog, start_, main_, lib_});
  ASSERT_EQ(l.status, 0) << l.err;
  // A link that succeeds with a warning fails here.
  EXPECT_EQ(l.err, "");
  expect_runs(prog);
}

TEST_P(Ppc64Programs, Archive) {
  // lib.o reaches the link only as a member of libx.a, so main.o's undefined references have to
  // pull it in. The "s" in rcs makes llvm-ar write the symbol index.
  vktest::scratch_dir dir;
  if (!compile(dir)) return;
  const std::string lib = dir.file("libx.a");
  vktest::run_result ar = vktest::run({"llvm-ar", "rcs", lib, lib_});
  ASSERT_EQ(ar.status, 0) << ar.err;
  const std::string prog = dir.file("prog");
  vktest::run_result l = link({"-o", prog, start_, main_, "-L", dir.path(), "-lx"});
  ASSERT_EQ(l.status, 0) << l.err;
  expect_runs(prog);
}

TEST_P(Ppc64Programs, UserScript) {
  vktest::scratch_dir dir;
  if (!compile(dir)) return;
  // The script sets its own layout: the first section starts right after the headers, .data begins
  // on a 64 KiB boundary, and the .toc input sections follow .got inside one output section, so
  // that GOT words and compiler-made TOC words lie together.
  const std::string script = dir.file("prog.ld");
  // No output format named: the inputs' target (for little-endian ones, an
  // unlisted twin of a listed target) is the output's.
  vktest::write_file(script,
                     "ENTRY(_start)\n"
                     "SECTIONS {\n"
                     "  . = 0x10000000 + SIZEOF_HEADERS;\n"
                     "  .text : { *(.text .text.*) }\n"
                     "  .rodata : { *(.rodata .rodata.*) }\n"
                     "  . = ALIGN(0x10000);\n"
                     "  .data : { *(.data .data.*) }\n"
                     "  .got : { *(.got) *(.toc) }\n"
                     "  .bss : { *(.bss .bss.*) *(COMMON) }\n"
                     "}\n");
  const std::string prog = dir.file("prog");
  vktest::run_result l = link({"-T", script, "-o", prog, start_, main_, lib_});
  ASSERT_EQ(l.status, 0) << l.err;
  expect_runs(prog);
}

TEST_P(Ppc64Programs, RelocatableThenFinal) {
  vktest::scratch_dir dir;
  if (!compile(dir)) return;
  // The -r output must still carry the relocations between main.o and lib.o, and those to
  // undefined symbols, since only the second link gives final addresses. The start file stays out
  // of the first link and joins in the second.
  const std::string combined = dir.file("combined.o");
  vktest::run_result r = link({"-r", "-o", combined, main_, lib_});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string prog = dir.file("prog");
  vktest::run_result l = link({"-o", prog, start_, combined});
  ASSERT_EQ(l.status, 0) << l.err;
  expect_runs(prog);
}

TEST_P(Ppc64Programs, MapFile) {
  vktest::scratch_dir dir;
  if (!compile(dir)) return;
  const std::string prog = dir.file("prog");
  const std::string map = dir.file("prog.map");
  vktest::run_result l = link({"-Map", map, "-o", prog, start_, main_, lib_});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  // Only the map's existence is checked, not its text; the run then shows that writing it left the
  // program intact.
  EXPECT_FALSE(vktest::absent(map));
  expect_runs(prog);
}

// Every ABI is crossed with the four builds, so one ABI runs the five tests above 4 times each, 20
// in all. The Pic cases change only how the objects are compiled; no link here asks for -pie or
// -shared.
INSTANTIATE_TEST_SUITE_P(
    Link, Ppc64Programs,
    testing::Combine(testing::ValuesIn(vktest::abis64()),
                     testing::Values(build_case{"O0", {"-O0"}}, build_case{"O2", {"-O2"}},
                                     build_case{"PicO0", {"-O0", "-fPIC"}},
                                     build_case{"PicO2", {"-O2", "-fPIC"}})),
    [](const testing::TestParamInfo<Ppc64Programs::ParamType>& info) {
      return case_name(std::get<0>(info.param), std::get<1>(info.param));
    });

// GOT entries: accesses through the GOT (16-bit, split high/low and
// pc-relative forms) load words that hold the symbols' addresses; a word
// shared by two objects is written once; a weak undefined symbol's word
// holds 0.
const char kGotAsm[] = R"(  .text
  .globl get_a, get_none, get_pc
  .type get_a,@function
get_a:
  addis 3, 2, shared@got@ha
  ld 3, shared@got@l(3)
  lwa 3, 0(3)
  blr
  .type get_none,@function
get_none:
  addis 3, 2, nothing@got@ha
  ld 3, nothing@got@l(3)
  blr
  .type get_pc,@function
get_pc:
  pld 3, shared@got@pcrel(0), 1
  lwa 3, 8(3)
  blr
  .weak nothing
)";

// Repeats get_a's access from a second object, so that two inputs ask for the GOT word of `shared'
// and the test can see whether they get one word or two.
const char kGotOtherAsm[] = R"(  .text
  .globl get_c
  .type get_c,@function
get_c:
  addis 3, 2, shared@got@ha
  ld 3, shared@got@l(3)
  lwa 3, 0(3)
  blr
)";

// The 16-bit form (small code model): its objects' GOT words are kept per
// object, as they may need TOC groups of their own.
const char kGotSmallAsm[] = R"(  .text
  .globl get_b
  .type get_b,@function
get_b:
  ld 3, shared@got(2)
  lwa 3, 4(3)
  ld 4, nothing@got(2)
  add 3, 3, 4
  blr
  .weak nothing
)";

// Each getter reads a known element: get_a and get_c give shared[0] = 20, get_b gives shared[1] =
// 15 plus the word of `nothing', which must be 0, and get_pc gives shared[2] = 7. With SMALL the
// sum is 20 + 15 + 7 = 42; without it, 20 + 20 + 7 - 5 = 42.
const char kGotMainC[] = R"(int shared[3] = {20, 15, 7};
int get_a(void);
int get_b(void);
int get_c(void);
int get_pc(void);
void* get_none(void);
#ifdef SMALL
int main(void) { return get_a() + get_b() + get_pc(); }
#else
int main(void) {
  if (get_none() != 0) return 1;
  return get_a() + get_c() + get_pc() - 5;
}
#endif
)";

class Ppc64Got : public testing::TestWithParam<target_abi> {};

TEST_P(Ppc64Got, WordsHoldAddresses) {
  const target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  for (const auto& [name, text] : {std::pair{"a.o", kGotAsm}, std::pair{"b.o", kGotOtherAsm},
                                   std::pair{"c.o", kGotSmallAsm}}) {
    // The assembler needs pwr10 for the prefixed pld in get_pc.
    vktest::run_result r = vktest::assemble(abi.triple, text, dir.file(name), {"-mcpu=pwr10"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  vktest::write_file(dir.file("m.c"), kGotMainC);
  ASSERT_EQ(vktest::cc(abi, dir.file("m.c"), dir.file("m.o"), {"-O2"}).status, 0);
  // The same source gives two main objects: m.o calls get_c and get_none, ms.o calls get_b
  // instead. Each program must therefore be linked with the matching assembly objects.
  ASSERT_EQ(vktest::cc(abi, dir.file("m.c"), dir.file("ms.o"), {"-O2", "-DSMALL"}).status, 0);
  const std::string prog = dir.file("prog");
  // GOT loads stay loads (TOC editing would turn them into address
  // computations and leave no words).
  vktest::run_result l = vktest::link(
      abi, {"--no-toc-optimize", "-o", prog, start, dir.file("m.o"), dir.file("a.o"),
            dir.file("b.o")});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  const std::string small = dir.file("small");
  // This link leaves TOC editing on, so its GOT words are not counted below; only the program's
  // exit status is checked.
  l = vktest::link(abi, {"-o", small, start, dir.file("ms.o"), dir.file("a.o"), dir.file("c.o")});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");

  // One word holds `shared' (for both objects and both forms).
  vktest::run_result nm = vktest::run({"llvm-nm", prog});
  const size_t at = nm.out.find(" D shared");
  ASSERT_NE(at, std::string::npos) << nm.out;
  // llvm-nm prints 16 digits before the type letter, and the 8 nearest to it are the low half.
  // Half an address is enough to search for, and it has the width of one column of the hex dump.
  const std::string addr = nm.out.substr(at - 8, 8);  // low half of the address
  vktest::run_result got = vktest::run({"llvm-readelf", "-x", ".got", prog});
  ASSERT_EQ(got.status, 0) << got.err;
  // Collects the section's bytes as one run of hex digits, 8 for each 4-byte column, without the
  // addresses and the text column. A digit's position divided by 2 is then its byte offset from
  // the start of .got.
  std::string hex;
  size_t p = 0;
  while (p < got.out.size()) {
    size_t e = got.out.find('\n', p);
    if (e == std::string::npos) e = got.out.size();
    const std::string line = got.out.substr(p, e - p);
    p = e + 1;
    const size_t first = line.find_first_not_of(' ');
    // Skips blank lines and the dump's heading; rows of data start with an address.
    if (first == std::string::npos || line.compare(first, 2, "0x") != 0) continue;
    // "0xADDR WORD WORD WORD WORD TEXT": the four data columns.
    for (size_t k = 0, col = line.find(' ', first); k < 4 && col + 9 <= line.size();
         k++, col += 9)
      hex += line.substr(col + 1, 8);
  }
  // The address's low half appears as is (big-endian) or byte-reversed.
  std::string want = addr;
  // For example, a low half of 10028000 is stored in little-endian order as 00800210.
  if (abi.name == std::string("ppc64le"))
    want = addr.substr(6, 2) + addr.substr(4, 2) + addr.substr(2, 2) + addr.substr(0, 2);
  // Only matches at a multiple of 8 digits count, as those start on a 4-byte boundary. The same
  // digits found across two neighbouring words are not an address. The search advances by one
  // digit, so such a match cannot hide a real one that overlaps it.
  size_t count = 0;
  for (size_t q = hex.find(want); q != std::string::npos; q = hex.find(want, q + 1))
    count += q % 8 == 0;
  EXPECT_EQ(count, 1u) << hex << " " << want;

  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  // get_pc uses a prefixed instruction, so qemu has to emulate a power10. Both programs contain
  // a.o and need the option.
  vktest::run_result ran = vktest::run_on(abi, prog, {"-cpu", "power10"});
  EXPECT_EQ(ran.status, 42) << ran.err;
  ran = vktest::run_on(abi, small, {"-cpu", "power10"});
  EXPECT_EQ(ran.status, 42) << ran.err;
}

INSTANTIATE_TEST_SUITE_P(Link, Ppc64Got, testing::ValuesIn(vktest::abis64()),
                         [](const testing::TestParamInfo<target_abi>& info) {
                           return std::string(info.param.name);
                         });

// Inline PLT calls (PLT16_HA / PLT16_LO_DS, as compilers emit for
// -mlongcall style code) to a function the link defines load the function's
// address from a local PLT word that the link writes.  No tool emits these
// relocations for this target, so TOC relocations are retyped.
const char kPltAsm[] = R"(  .text
  .globl call_via_plt
  .type call_via_plt,@function
call_via_plt:
  mflr 0
  std 0, 16(1)
  stdu 1, -32(1)
  std 2, 24(1)
  addis 12, 2, twice@toc@ha
  ld 12, twice@toc@l(12)
  mtctr 12
  bctrl
  ld 2, 24(1)
  addi 1, 1, 32
  ld 0, 16(1)
  mtlr 0
  blr
)";

// Reads WIDTH bytes at AT in either byte order, whatever the name says: the bytes 01 02 give
// 0x0201 with LITTLE and 0x0102 without. An offset past the end throws from at().
uint64_t get_le(const std::vector<uint8_t>& b, uint64_t at, unsigned width, bool little) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; i++)
    v |= uint64_t{b.at(at + i)} << (8 * (little ? i : width - 1 - i));
  return v;
}

// The inverse of get_le, with the same choice of byte order. Bits of V above WIDTH bytes are
// dropped.
void put_le(std::vector<uint8_t>& b, uint64_t at, unsigned width, uint64_t v, bool little) {
  for (unsigned i = 0; i < width; i++)
    b.at(at + i) = static_cast<uint8_t>(v >> (8 * (little ? i : width - 1 - i)));
}

// Retypes the relocations of the first SHT_RELA section: FROM -> TO.
void retype_relocs(std::vector<uint8_t>& b, const std::vector<std::pair<uint32_t, uint32_t>>& map) {
  // Byte 5 of the ELF identification gives the data encoding, 1 for little-endian. Everything read
  // after it depends on this order.
  const bool little = b.at(5) == 1;
  // The offsets are those of the ELF64 header: the section header table's position at 0x28 and its
  // number of entries at 0x3c.
  const uint64_t shoff = get_le(b, 0x28, 8, little);
  const unsigned count = static_cast<unsigned>(get_le(b, 0x3c, 2, little));
  // Entry 0 is the reserved null section, so the search starts at 1. Section headers are 64 bytes
  // each.
  for (unsigned i = 1; i < count; i++) {
    const uint64_t h = shoff + uint64_t{i} * 64;
    if (get_le(b, h + 4, 4, little) != 4) continue;  // SHT_RELA
    // An ELF64 section header keeps the file offset at 0x18 and the size at 0x20. The entries they
    // delimit are 24 bytes long: offset, info and addend, 8 bytes each.
    const uint64_t at = get_le(b, h + 0x18, 8, little), size = get_le(b, h + 0x20, 8, little);
    for (uint64_t r = at; r + 24 <= at + size; r += 24) {
      // The low 32 bits of the info word are the type and the high 32 bits the symbol index, which
      // is kept. The word is read once per entry, so the result of one pair is not matched against
      // a later pair.
      const uint64_t info = get_le(b, r + 8, 8, little);
      for (const auto& [from, to] : map)
        if ((info & 0xffffffff) == from) put_le(b, r + 8, 8, (info & ~uint64_t{0xffffffff}) | to, little);
    }
    // Later SHT_RELA sections keep their types, so the relocations to change must be in the first
    // one.
    return;
  }
}

class Ppc64InlinePlt : public testing::TestWithParam<target_abi> {};

TEST_P(Ppc64InlinePlt, CallThroughLocalPltWord) {
  const target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  ASSERT_EQ(vktest::assemble(abi.triple, kPltAsm, dir.file("p.o")).status, 0);
  // The object is edited on disk between assembling and linking. The two references to `twice' in
  // kPltAsm are what the pairs below match.
  std::vector<uint8_t> bytes = vktest::read_bytes(dir.file("p.o"));
  retype_relocs(bytes, {{50, 31}, {64, 60}});  // TOC16_HA/_LO_DS -> PLT16_HA/_LO_DS
  vktest::write_bytes(dir.file("p.o"), bytes);
  // call_via_plt(21) returns 2 * 21 = 42 only if the PLT word holds the address of twice(), which
  // this object defines.
  vktest::write_file(dir.file("m.c"), "int twice(int x) { return 2 * x; }\n"
                                      "int call_via_plt(int);\n"
                                      "int main(void) { return call_via_plt(21); }\n");
  ASSERT_EQ(vktest::cc(abi, dir.file("m.c"), dir.file("m.o"), {"-O2"}).status, 0);
  const std::string prog = dir.file("prog");
  // The sequence carries no call markers, so it cannot become a direct
  // call: the inline PLT optimisation is off and the call goes through the
  // PLT word.
  vktest::run_result l = vktest::link(
      abi, {"--no-inline-optimize", "-o", prog, start, dir.file("m.o"), dir.file("p.o")});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  vktest::run_result ran = vktest::run_on(abi, prog);
  EXPECT_EQ(ran.status, 42) << ran.err;
}

INSTANTIATE_TEST_SUITE_P(Link, Ppc64InlinePlt, testing::ValuesIn(vktest::abis64()),
                         [](const testing::TestParamInfo<target_abi>& info) {
                           return std::string(info.param.name);
                         });

// Section garbage collection keeps what the entry symbol reaches (the
// start file's code first) and drops the rest.
TEST(Ppc64GcSections, EntryIsARoot) {
  const target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  // The start file is also split into one section per function, so the collector could drop its
  // code piece by piece if the entry symbol were not a root.
  const std::string start = vktest::start_object(dir, abi, {"-ffunction-sections"});
  ASSERT_FALSE(start.empty());
  // Nothing refers to dead_fn. At -O2 the compiler may inline used() into main and leave its
  // section unreferenced too, so the test names only dead_fn's section.
  vktest::write_file(dir.file("m.c"), "int used(void) { return 42; }\n"
                                      "int dead_fn(void) { return 7; }\n"
                                      "int main(void) { return used(); }\n");
  ASSERT_EQ(vktest::cc(abi, dir.file("m.c"), dir.file("m.o"), {"-O2", "-ffunction-sections"})
                .status,
            0);
  const std::string prog = dir.file("prog");
  vktest::run_result l = vktest::link(
      abi, {"--gc-sections", "--print-gc-sections", "-o", prog, start, dir.file("m.o")});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.err.find("removing unused section '.text.dead_fn'"), std::string::npos) << l.err;
  // The list of removed sections goes to the error stream, which is why it is not expected to be
  // empty. No line of it may name the start file.
  EXPECT_EQ(l.err.find("start.o"), std::string::npos) << l.err;
  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  EXPECT_EQ(vktest::run_on(abi, prog).status, 42);
}

// --- Failures --------------------------------------------------------------------------------

TEST(Ppc64LinkErrors, UndefinedFunction) {
  const target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  vktest::write_file(dir.file("m.c"), "int f(void);\nint main(void) { return f(); }\n");
  ASSERT_EQ(vktest::cc(abi, dir.file("m.c"), dir.file("m.o"), {"-O2"}).status, 0);
  const std::string prog = dir.file("prog");
  vktest::run_result l = vktest::link(abi, {"-o", prog, start, dir.file("m.o")});
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.err.find("m.o: in function `main':\n"), std::string::npos) << l.err;
  EXPECT_NE(l.err.find("undefined reference to `f'\n"), std::string::npos) << l.err;
  // The two lines are the one naming the function and the one naming the missing symbol. Counting
  // newlines catches a repeated or additional message that the searches above would miss.
  size_t lines = 0;
  for (char ch : l.err) lines += ch == '\n';
  EXPECT_EQ(lines, 2u) << l.err;
  EXPECT_TRUE(vktest::absent(prog));
}

// Byte edits of tool-made inputs (ELF64 big-endian objects and archives).
uint64_t be(const std::vector<uint8_t>& b, uint64_t at, unsigned width) {
  // Shifts the bytes in from the most significant end, so 01 02 gives 0x0102. Unlike get_le it
  // handles one byte order only, that of the objects the damage cases edit.
  uint64_t v = 0;
  for (unsigned i = 0; i < width; i++) v = (v << 8) | b.at(at + i);
  return v;
}
void put_be(std::vector<uint8_t>& b, uint64_t at, unsigned width, uint64_t v) {
  for (unsigned i = 0; i < width; i++) b.at(at + i) = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}
// The header offset of the first section of type TYPE.
uint64_t section_header(const std::vector<uint8_t>& b, uint32_t type) {
  // Walks the ELF64 section headers as retype_relocs does, but returns the position of the header
  // itself so that an edit can change its fields.
  const uint64_t shoff = be(b, 0x28, 8);
  const unsigned count = static_cast<unsigned>(be(b, 0x3c, 2));
  for (unsigned i = 1; i < count; i++) {
    const uint64_t h = shoff + uint64_t{i} * 64;
    if (be(b, h + 4, 4) == type) return h;
  }
  // 0 is where the ELF header lies, so it cannot be a section header's offset. The edits use the
  // result directly and must ask for a type their input has.
  return 0;
}

// One way to damage an input. With archive set, EDIT gets the bytes of libx.a, otherwise those of
// lib.o; it may change or shorten them in place. MESSAGE is a part of the expected error text, not
// the whole line.
struct damage_case {
  const char* name;
  bool archive;
  void (*edit)(std::vector<uint8_t>& bytes);
  const char* message;
};
void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }

const damage_case kDamage[] = {
    // An object cut short is not recognised as ELF; it is read as a script.
    {"TruncatedObject", false, [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); },
     "file not recognized: file format not recognized"},
    {"SectionPastEnd", false,
     [](std::vector<uint8_t>& b) {
       const uint64_t h = section_header(b, 1 /* SHT_PROGBITS */);
       // Replaces the section's size with 256 MiB, far more than the small object holds, and
       // leaves its offset alone.
       put_be(b, h + 0x20, 8, 0x10000000);
     },
     "section extending past end of file"},
    {"BadSymbolIndex", false,
     [](std::vector<uint8_t>& b) {
       const uint64_t h = section_header(b, 4 /* SHT_RELA */);
       const uint64_t rela = be(b, h + 0x18, 8);
       // In a big-endian entry the first 4 bytes of the info word are the symbol index, so this
       // write keeps the relocation type. Index 16777215 is far beyond the object's symbol table.
       put_be(b, rela + 8, 4, 0x00ffffff);
     },
     "bad reloc symbol index"},
    {"TruncatedArchive", true, [](std::vector<uint8_t>& b) { b.resize(b.size() - 100); },
     "malformed archive"},
    {"ArchiveMemberSize", true,
     [](std::vector<uint8_t>& b) {
       // The first member header after the symbol map: its size field.
       const uint64_t map_size = std::stoull(std::string(b.begin() + 8 + 48, b.begin() + 8 + 58));
       // An archive starts with 8 bytes of magic, and each member has a 60-byte header with a
       // decimal size of 10 characters at offset 48. Members start at even offsets, so a map of 75
       // bytes takes 76, and the next header is at 8 + 60 + 76 = 144.
       const uint64_t member = 8 + 60 + ((map_size + 1) & ~uint64_t{1});
       // Ten nines fill the whole size field and claim over 9 GB. The loop stops at 10, so the
       // string's terminating null does not spill into the next field.
       const char big[] = "9999999999";
       for (unsigned i = 0; i < 10; i++) b.at(member + 48 + i) = static_cast<uint8_t>(big[i]);
     },
     "malformed archive"},
};

class Ppc64DamagedInput : public testing::TestWithParam<damage_case> {};

TEST_P(Ppc64DamagedInput, FailsCleanly) {
  const damage_case& c = GetParam();
  const target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  vktest::write_file(dir.file("lib.c"), kLibC);
  // main calls pick(), which only the damaged input defines, so the link cannot succeed by leaving
  // that input out.
  vktest::write_file(dir.file("m.c"), "int pick(int);\nint main(void) { return pick(1); }\n");
  ASSERT_EQ(vktest::cc(abi, dir.file("lib.c"), dir.file("lib.o"), {"-O2"}).status, 0);
  ASSERT_EQ(vktest::cc(abi, dir.file("m.c"), dir.file("m.o"), {"-O2"}).status, 0);
  std::string input = dir.file("lib.o");
  if (c.archive) {
    input = dir.file("libx.a");
    ASSERT_EQ(vktest::run({"llvm-ar", "rcs", input, dir.file("lib.o")}).status, 0);
  }
  std::vector<uint8_t> bytes = vktest::read_bytes(input);
  // The edit comes after every tool has read the intact file; only the linker sees the damaged
  // bytes.
  c.edit(bytes);
  vktest::write_bytes(input, bytes);
  const std::string prog = dir.file("prog");
  vktest::run_result l = vktest::link(abi, {"-o", prog, start, dir.file("m.o"), input});
  // Status 1 separates a reported error from a crash. The two searches for sanitizer text below
  // matter when the linker is built with sanitizers, whose reports would otherwise sit unnoticed
  // beside the expected message.
  EXPECT_EQ(l.status, 1) << l.err;
  EXPECT_NE(l.err.find(c.message), std::string::npos) << l.err;
  EXPECT_EQ(l.err.find("Sanitizer"), std::string::npos) << l.err;
  EXPECT_EQ(l.err.find("runtime error"), std::string::npos) << l.err;
  EXPECT_TRUE(vktest::absent(prog));
}

INSTANTIATE_TEST_SUITE_P(Link, Ppc64DamagedInput, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<damage_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
