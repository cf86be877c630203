// The ELF emulation hooks around layout, in linked programs: orphan
// sections placed by type and flags, SHF_LINK_ORDER sections ordered like
// the sections they are linked to (and dropped with them), .gnu.warning
// texts, and the relocatable link that mixes ordered and unordered
// sections.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;

// The section names of an output in header order.
std::vector<std::string> section_order(const std::string& file) {
  run_result r = vktest::run({"llvm-readelf", "-S", "--wide", file});
  std::vector<std::string> names;
  size_t at = 0;
  while ((at = r.out.find("] ", at)) != std::string::npos) {
    at += 2;
    while (at < r.out.size() && r.out[at] == ' ') ++at;
    const size_t end = r.out.find(' ', at);
    names.push_back(r.out.substr(at, end - at));
  }
  return names;
}

int position(const std::vector<std::string>& names, const std::string& name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// Each unit puts its function in its own text section and a record for it
// in "meta", a section linked (SHF_LINK_ORDER) to that text.
std::string meta_unit(const char* fn, const char* text_section, char tag) {
  const std::string mark = std::string(fn) + "_mark";
  return std::string("__asm__(\".section ") + text_section + ",\\\"ax\\\",@progbits\\n" + mark +
         ":\\n .section meta,\\\"ao\\\",@progbits," + mark + "\\n .quad " +
         std::to_string(tag) + "\\n .text\");\n" + "__attribute__((section(\"" + text_section +
         "\"), noinline)) int " + fn + "(void) { return " + std::to_string(tag) + "; }\n";
}

const char kMetaMain[] = R"(#include "vkrt.h"
extern const long __start_meta[], __stop_meta[];
int fa(void);
int fb(void);
int main(void) {
  for (const long* p = __start_meta; p != __stop_meta; ++p) {
    char c[2] = {(char)*p, 0};
    vk_puts(c);
  }
  vk_puts("\n");
  return fa() + fb();
}
)";

class ElfHooks : public testing::TestWithParam<vktest::target_abi> {};

// The two text sections are laid out b-then-a by name sorting the other
// way round from the inputs; the link-order section follows the text.
TEST_P(ElfHooks, LinkOrderFollowsLinkedSections) {
  const vktest::target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  vktest::program_result r = vktest::build_and_run(
      dir, abi,
      {{"main.c", kMetaMain},
       {"b.c", meta_unit("fb", ".text.b", 'b')},
       {"a.c", meta_unit("fa", ".text.a", 'a')}},
      {"-O1"}, {"--sort-section=name"});
  ASSERT_EQ(r.compiled.status, 0) << r.compiled.err;
  ASSERT_EQ(r.linked.status, 0) << r.linked.err;
  EXPECT_EQ(r.linked.err, "");
  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  EXPECT_EQ(r.ran.out, "ab\n");
  EXPECT_EQ(r.ran.status, 'a' + 'b');
}

// A record whose text section is discarded goes too; __start_meta, made
// for the first (dropped) record, moves to the one that stays.
TEST_P(ElfHooks, LinkOrderSectionOfDiscardedTextIsDropped) {
  const vktest::target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  const char main_c[] = R"(#include "vkrt.h"
extern const long __start_meta[], __stop_meta[];
int fa(void);
int main(void) {
  for (const long* p = __start_meta; p != __stop_meta; ++p) {
    char c[2] = {(char)*p, 0};
    vk_puts(c);
  }
  vk_puts("\n");
  return fa();
}
)";
  vktest::write_file(dir.file("discard.ld"),
                     "SECTIONS { /DISCARD/ : { *(.text.b) } } INSERT AFTER .text;\n");
  vktest::program_result r = vktest::build_and_run(
      dir, abi,
      {{"main.c", main_c},
       {"b.c", meta_unit("fb", ".text.b", 'b')},
       {"a.c", meta_unit("fa", ".text.a", 'a')}},
      {"-O1"}, {"-T", dir.file("discard.ld")});
  ASSERT_EQ(r.compiled.status, 0) << r.compiled.err;
  ASSERT_EQ(r.linked.status, 0) << r.linked.err;
  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  EXPECT_EQ(r.ran.out, "a\n");
}

// Orphans join the output sections of their kind: read-only data after
// .rodata, writable data with .data, zero-filled data with .bss, notes
// after .interp (whose statement the built-in script has, ahead of the
// code), non-allocated sections at the end; the program reads them where
// they landed.
TEST_P(ElfHooks, OrphansByKind) {
  const vktest::target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  const char main_c[] = R"(#include "vkrt.h"
__attribute__((section("myro"))) const char ro_text[] = "ro";
__attribute__((section("myrw"))) char rw_text[] = "rw";
int touched = 1;  // keeps .data in the output
extern char zeros[64];
__asm__(".section myzero,\"aw\",@nobits\nzeros:\n .zero 64\n .text");
__asm__(".section .note.vk,\"a\",@note\n .long 3, 0, 1\n .asciz \"vk\"\n .text");
__asm__(".section .vkinfo,\"\",@progbits\n .asciz \"not loaded\"\n .text");
int main(void) {
  rw_text[0] = 'R';
  vk_puts(ro_text);
  vk_puts(rw_text);
  vk_puts("\n");
  return zeros[63] + touched - 1;
}
)";
  vktest::program_result r = vktest::build_and_run(dir, abi, {{"main.c", main_c}}, {"-O1"}, {});
  ASSERT_EQ(r.compiled.status, 0) << r.compiled.err;
  ASSERT_EQ(r.linked.status, 0) << r.linked.err;
  EXPECT_EQ(r.linked.err, "");
  const std::vector<std::string> names = section_order(r.program);
  const int text = position(names, ".text");
  const int rodata = position(names, ".rodata");
  const int data = position(names, ".data");
  ASSERT_GE(text, 0);
  ASSERT_GE(rodata, 0);
  ASSERT_GE(data, 0);
  EXPECT_EQ(position(names, "myro"), rodata + 1);
  EXPECT_EQ(position(names, "myrw"), data + 1);
  EXPECT_GT(position(names, "myzero"), position(names, "myrw"));
  EXPECT_LT(position(names, ".note.vk"), text);
  EXPECT_GT(position(names, ".vkinfo"), position(names, ".comment"));
  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  EXPECT_EQ(r.ran.out, "roRw\n");
  EXPECT_EQ(r.ran.status, 0);
}

// A .gnu.warning section's text is printed once and takes no room.
TEST_P(ElfHooks, GnuWarningText) {
  const vktest::target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  const char main_c[] = R"(#include "vkrt.h"
__asm__(".section .gnu.warning,\"\",@progbits\n .ascii \"this unit is old\"\n .text");
int main(void) {
  vk_puts("ran\n");
  return 0;
}
)";
  vktest::program_result r = vktest::build_and_run(dir, abi, {{"main.c", main_c}}, {"-O1"}, {});
  ASSERT_EQ(r.compiled.status, 0) << r.compiled.err;
  ASSERT_EQ(r.linked.status, 0) << r.linked.err;
  EXPECT_NE(r.linked.err.find("this unit is old"), std::string::npos) << r.linked.err;
  EXPECT_EQ(r.linked.err.find("this unit is old"), r.linked.err.rfind("this unit is old"));
  EXPECT_EQ(position(section_order(r.program), ".gnu.warning"), -1);
  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  EXPECT_EQ(r.ran.out, "ran\n");
}

// A relocatable output section that mixes ordered and unordered inputs
// cannot be kept in order: the link stops and leaves no output.
TEST_P(ElfHooks, RelocatableMixOfOrderedAndUnorderedIsFatal) {
  const vktest::target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  vktest::write_file(dir.file("a.c"), meta_unit("fa", ".text.a", 'a'));
  vktest::write_file(dir.file("u.c"),
                     "__asm__(\".section meta,\\\"a\\\",@progbits\\n .quad 0\\n .text\");\n");
  ASSERT_EQ(vktest::cc(abi, dir.file("a.c"), dir.file("a.o")).status, 0);
  ASSERT_EQ(vktest::cc(abi, dir.file("u.c"), dir.file("u.o")).status, 0);
  run_result r = vktest::link(abi, {"-r", "-o", dir.file("r.o"), dir.file("a.o"), dir.file("u.o")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, vktest::vk_path() + ": meta has both ordered and unordered sections\n");
  EXPECT_TRUE(vktest::absent(dir.file("r.o")));
  // Ordered inputs alone link.
  r = vktest::link(abi, {"-r", "-o", dir.file("r.o"), dir.file("a.o")});
  EXPECT_EQ(r.status, 0) << r.err;
}

// An ELFv1 program without an entry symbol starts at its first function
// descriptor (.opd), not at the code.
TEST(ElfHooksV1, EntryDefaultsToTheDescriptors) {
  vktest::scratch_dir dir;
  vktest::write_file(dir.file("v1.c"), "int x;\nint main(void) { return x; }\n");
  run_result c = vktest::run({"clang", "--target=powerpc64-unknown-freebsd15.1", "-mabi=elfv1",
                              "-c", "-fintegrated-as", "-O1", dir.file("v1.c"), "-o",
                              dir.file("v1.o")});
  ASSERT_EQ(c.status, 0) << c.err;
  run_result r = vktest::vk({dir.file("v1.o"), "-o", dir.file("v1")});
  ASSERT_EQ(r.status, 0) << r.err;
  run_result h = vktest::run({"llvm-readelf", "-h", "-S", "--wide", dir.file("v1")});
  const size_t opd = h.out.find(" .opd ");
  ASSERT_NE(opd, std::string::npos) << h.out;
  size_t at = h.out.find_first_not_of(' ', h.out.find("PROGBITS", opd) + 8);
  const std::string address = h.out.substr(at, 16);
  EXPECT_EQ(r.err, vktest::vk_path() + ": warning: cannot find entry symbol _start; defaulting to " +
                       address + "\n");
  const size_t entry = h.out.find("Entry point address:");
  ASSERT_NE(entry, std::string::npos);
  EXPECT_EQ(std::stoull(h.out.substr(h.out.find("0x", entry)), nullptr, 16),
            std::stoull(address, nullptr, 16));
}

// An orphan whose name a script statement carries goes into that statement,
// at the statement's place and address, not after the data of its kind.
TEST(ElfHooksScript, OrphanJoinsTheStatementOfItsName) {
  vktest::scratch_dir dir;
  ASSERT_EQ(vktest::assemble("powerpc64-unknown-freebsd15.1",
                             ".text\n.globl _start\n_start: blr\n"
                             ".section extra,\"aw\",@progbits\n.quad 1\n.data\n.quad 2\n",
                             dir.file("e.o"))
                .status,
            0);
  vktest::write_file(dir.file("e.ld"),
                     "SECTIONS { .text 0x10000 : { *(.text) } extra 0x80000 : { }\n"
                     "  .data : { *(.data) } }\n");
  run_result r = vktest::vk({"-T", dir.file("e.ld"), dir.file("e.o"), "-o", dir.file("out"),
                             "--no-warn-rwx-segments"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> names = section_order(dir.file("out"));
  EXPECT_EQ(position(names, "extra") + 1, position(names, ".data"));
  run_result h = vktest::run({"llvm-readelf", "-S", "--wide", dir.file("out")});
  EXPECT_NE(h.out.find("extra             PROGBITS        0000000000080000"), std::string::npos)
      << h.out;
}

// An orphan is placed by its flags joined with those of the unplaced
// sections of its name in later inputs: read-only here and writable in a
// later object, it goes with the data.  Eighty orphans of eighty names:
// the first four are placed by a walk of the inputs, the later ones by the
// index of the sections by name that the walks give way to, and both join
// alike.
TEST(ElfHooksScript, OrphanFlagsJoinThoseOfLaterNamesakes) {
  vktest::scratch_dir dir;
  constexpr int count = 80;
  std::string first = ".text\n.globl _start\n_start: blr\n.data\n.quad 1\n";
  for (int i = 0; i < count; ++i)
    first += ".section o" + std::to_string(i) + ",\"a\",@progbits\n.byte 1\n";
  const char* const t64 = "powerpc64-unknown-freebsd15.1";
  ASSERT_EQ(vktest::assemble(t64, first, dir.file("a.o")).status, 0);
  // o0 is placed by the walk, o70 and o79 through the index.
  ASSERT_EQ(vktest::assemble(t64,
                             ".section o0,\"aw\",@progbits\n.byte 2\n"
                             ".section o70,\"aw\",@progbits\n.byte 2\n"
                             ".section o79,\"aw\",@progbits\n.byte 2\n",
                             dir.file("b.o"))
                .status,
            0);
  run_result r = vktest::vk({"-static", dir.file("a.o"), dir.file("b.o"), "-o", dir.file("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> names = section_order(dir.file("out"));
  const int text = position(names, ".text"), data = position(names, ".data");
  ASSERT_GE(text, 0);
  ASSERT_GE(data, 0);
  int after_text = text;
  for (int i = 1; i < count - 1; ++i) {
    if (i == 70) continue;
    std::string name = "o";
    name += std::to_string(i);
    EXPECT_EQ(position(names, name), ++after_text) << name;
  }
  EXPECT_EQ(position(names, "o0"), data + 1);
  EXPECT_EQ(position(names, "o70"), data + 2);
  EXPECT_EQ(position(names, "o79"), data + 3);
  run_result h = vktest::run({"llvm-readelf", "-S", "--wide", dir.file("out")});
  for (const char* joined : {" o0 ", " o70 ", " o79 "}) {
    const size_t at = h.out.find(joined);
    ASSERT_NE(at, std::string::npos) << h.out;
    EXPECT_NE(h.out.substr(at, h.out.find('\n', at) - at).find(" WA "), std::string::npos)
        << h.out;
  }
}

// Sets the type of section NAME of the big-endian ELF64 object at PATH (and
// its entry size): no assembler makes an allocated SHT_RELA section.
void set_section_type(const std::string& path, const std::string& name, uint32_t type,
                      uint64_t entsize) {
  std::string b = vktest::read_file(path);
  auto get = [&](size_t off, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b.at(off + i));
    return v;
  };
  auto put = [&](size_t off, int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) b.at(off + i) = static_cast<char>(v & 0xff);
  };
  const uint64_t shoff = get(0x28, 8), shentsize = get(0x3a, 2), shnum = get(0x3c, 2);
  const uint64_t strs = get(shoff + get(0x3e, 2) * shentsize + 0x18, 8);
  for (uint64_t i = 0; i < shnum; ++i) {
    const uint64_t sh = shoff + i * shentsize;
    if (b.compare(strs + get(sh, 4), name.size() + 1, name.c_str(), name.size() + 1) != 0) continue;
    put(sh + 4, 4, type);
    put(sh + 0x38, 8, entsize);
  }
  vktest::write_file(path, b);
}

// An allocated relocation section of an input joins .rela.dyn when
// relocations are combined; otherwise it keeps its name and goes with the
// other dynamic relocation sections, ahead of the code.
TEST(ElfHooksScript, AllocatedRelaOrphan) {
  vktest::scratch_dir dir;
  ASSERT_EQ(vktest::assemble("powerpc64-unknown-freebsd15.1",
                             ".section .rela.foo,\"a\",@progbits\n.quad 0, 0, 0\n"
                             ".text\n.globl _start\n_start: blr\n",
                             dir.file("r.o"))
                .status,
            0);
  set_section_type(dir.file("r.o"), ".rela.foo", 4 /* SHT_RELA */, 24);
  for (bool combined : {true, false}) {
    SCOPED_TRACE(combined);
    std::vector<std::string> args = {dir.file("r.o"), "-o", dir.file("out")};
    if (!combined) args.insert(args.end(), {"-z", "nocombreloc"});
    run_result r = vktest::vk(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> names = section_order(dir.file("out"));
    const int text = position(names, ".text");
    if (combined) {
      EXPECT_EQ(position(names, ".rela.foo"), -1);
      EXPECT_GE(position(names, ".rela.dyn"), 0);
      EXPECT_LT(position(names, ".rela.dyn"), text);
    } else {
      EXPECT_EQ(position(names, ".rela.dyn"), -1);
      EXPECT_GE(position(names, ".rela.foo"), 0);
      EXPECT_LT(position(names, ".rela.foo"), text);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Abis, ElfHooks, testing::ValuesIn(vktest::abis64()),
                         [](const testing::TestParamInfo<vktest::target_abi>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
