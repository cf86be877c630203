// Small-data pointer words of 32-bit PowerPC code (R_PPC_EMB_SDAI16 and
// R_PPC_EMB_SDA2I16): the link adds one word per (symbol, addend) to the
// small-data area, holding the symbol's address, and the field becomes
// the word's offset from the area's base symbol.  A program reads them
// at run time under qemu-ppc; position-independent outputs refuse them.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "common/elf_patch.h"

namespace {

const std::string kFixtures = "link/ppc32_small_data/";
constexpr uint32_t R_PPC_ADDR16 = 3;
constexpr uint32_t R_PPC_EMB_SDAI16 = 106;
constexpr uint32_t R_PPC_EMB_SDA2I16 = 107;

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// The value of symbol NAME in PROGRAM's symbol table (llvm-nm), or -1.
int64_t symbol_value(const std::string& program, const std::string& name) {
  vktest::run_result r = vktest::run({"llvm-nm", program});
  EXPECT_EQ(r.status, 0) << r.err;
  size_t from = 0;
  while (from < r.out.size()) {
    size_t to = r.out.find('\n', from);
    if (to == std::string::npos) to = r.out.size();
    const std::string line = r.out.substr(from, to - from);
    from = to + 1;
    if (line.size() > 11 && line.substr(11) == name)
      return static_cast<int64_t>(std::stoull(line.substr(0, 8), nullptr, 16));
  }
  return -1;
}

// Address and big-endian words of section NAME of PROGRAM.
struct section_words {
  uint64_t address = 0;
  std::vector<uint32_t> words;
};
section_words words_of(const std::string& program, const std::string& name) {
  section_words s;
  vktest::run_result r = vktest::run({"llvm-readelf", "-x", name, program});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  size_t from = 0;
  bool first = true;
  while (from < r.out.size()) {
    size_t to = r.out.find('\n', from);
    if (to == std::string::npos) to = r.out.size();
    const std::string line = r.out.substr(from, to - from);
    from = to + 1;
    if (line.rfind("0x", 0) != 0) continue;
    if (first) s.address = std::stoull(line.substr(0, 10), nullptr, 16);
    first = false;
    // Four words a line at most, then the characters.
    for (size_t at = 11; at < 47 && at + 8 <= line.size() && line[at] != ' '; at += 9)
      s.words.push_back(static_cast<uint32_t>(std::stoul(line.substr(at, 8), nullptr, 16)));
  }
  return s;
}

class Ppc32SmallData : public testing::Test {
 protected:
  void SetUp() override {
    if (!vktest::have_program("clang") || !vktest::have_program("llvm-mc") ||
        !vktest::have_program("llvm-objdump") || !vktest::have_program("llvm-readelf") ||
        !vktest::have_program("llvm-nm"))
      GTEST_SKIP() << "clang or the llvm tools not found";
    const std::string obj = dir.file("pointers.o");
    vktest::run_result r =
        vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1", "-filetype=obj",
                     vktest::fixture(kFixtures + "pointers.s"), "-o", obj});
    ASSERT_EQ(r.status, 0) << r.err;
    vktest::elf_patch p = vktest::elf_patch::load(obj);
    uint64_t size = 0;
    p.section_offset(".rela.text", &size);
    unsigned seen = 0;
    for (unsigned i = 0; i < size / 12; i++) {
      if (p.reloc_type(".rela.text", i) != R_PPC_ADDR16) continue;
      p.set_reloc_type(".rela.text", i, ++seen <= 3 ? R_PPC_EMB_SDAI16 : R_PPC_EMB_SDA2I16);
    }
    ASSERT_EQ(seen, 4u);
    p.save(obj);
    vktest::run_result c = vktest::cc(vktest::abi_ppc32(), kFixtures + "main.c",
                                      dir.file("main.o"), {"-O1"});
    ASSERT_EQ(c.status, 0) << c.err;
    objects = {vktest::start_object(dir, vktest::abi_ppc32()), dir.file("main.o"), obj};
  }
  vktest::scratch_dir dir;
  std::vector<std::string> objects;
};

TEST_F(Ppc32SmallData, PointerWordsAreWrittenAndReadAtRunTime) {
  const std::string prog = dir.file("prog");
  std::vector<std::string> args = objects;
  args.insert(args.end(), {"-o", prog});
  vktest::run_result l = vktest::link(vktest::abi_ppc32(), args);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");

  const int64_t sval = symbol_value(prog, "sval");
  const int64_t sda_base = symbol_value(prog, "_SDA_BASE_");
  const int64_t sda2_base = symbol_value(prog, "_SDA2_BASE_");
  ASSERT_GE(sval, 0);
  ASSERT_GE(sda_base, 0);
  ASSERT_GE(sda2_base, 0);
  // Two words in .sdata (sval, sval + 4) after sval's own two; one in
  // .sdata2 (sval + 4).
  const section_words sdata = words_of(prog, ".sdata");
  std::map<uint32_t, uint64_t> word_at;  // pointer value -> word address
  for (size_t i = 0; i < sdata.words.size(); i++)
    if (sdata.words[i] == sval || sdata.words[i] == sval + 4)
      word_at[sdata.words[i]] = sdata.address + 4 * i;
  ASSERT_EQ(word_at.size(), 2u) << testing::PrintToString(sdata.words);
  const section_words sdata2 = words_of(prog, ".sdata2");
  ASSERT_EQ(sdata2.words.size(), 1u);
  EXPECT_EQ(sdata2.words[0], sval + 4);

  // Each field is its word's offset from the area's base.
  vktest::run_result d = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", prog});
  const auto lwz = [](int64_t off, int reg, int base) {
    return "lwz " + std::to_string(reg) + ", " + std::to_string(off) + "(" +
           std::to_string(base) + ")";
  };
  EXPECT_TRUE(has(d.out, lwz(static_cast<int64_t>(word_at[sval]) - sda_base, 9, 13))) << d.out;
  EXPECT_TRUE(has(d.out, lwz(static_cast<int64_t>(word_at[sval + 4]) - sda_base, 10, 13)));
  EXPECT_TRUE(has(d.out, lwz(static_cast<int64_t>(word_at[sval]) - sda_base, 11, 13)));
  EXPECT_TRUE(has(d.out, lwz(static_cast<int64_t>(sdata2.address) - sda2_base, 9, 2)));

  if (!vktest::can_run(vktest::abi_ppc32())) return;
  vktest::run_result ran = vktest::run_on(vktest::abi_ppc32(), prog);
  EXPECT_EQ(ran.status, 42) << ran.err;
  EXPECT_EQ(ran.out, "sda pointers ok\n");
}

// The words hold absolute addresses, which no position-independent
// output can: the scan refuses the first one and the link fails (the
// @ha/@l of _SDA_BASE_ beside them are refused too).
TEST_F(Ppc32SmallData, PositionIndependentOutputsRefuseThem) {
  const std::string obj = dir.file("pointers.o");
  for (const char* kind : {"-shared", "-pie"}) {
    SCOPED_TRACE(kind);
    const std::string out = dir.file("out");
    vktest::run({"rm", "-f", out});
    vktest::run_result l =
        vktest::link(vktest::abi_ppc32(), {kind, "-e", "sda_sum", obj, "-o", out});
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(l.err,
              vktest::vk_path() + ": " + obj + ": relocation R_PPC_EMB_SDAI16 cannot be used when making a shared "
              "object\n" + obj + ": in function `sda_sum':\n" + obj +
              ":(.text+0xa): relocation R_PPC_ADDR16_HA against `_SDA_BASE_' cannot be used when "
              "making a position-independent output\n" + obj +
              ":(.text+0xe): relocation R_PPC_ADDR16_LO against `_SDA_BASE_' cannot be used when "
              "making a position-independent output\n" + vktest::vk_path() +
                  ": final link failed: bad value\n");
    EXPECT_TRUE(vktest::absent(out));
  }
}

}  // namespace
