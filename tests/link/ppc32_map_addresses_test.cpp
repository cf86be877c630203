// Branch addresses of 32-bit PowerPC trampolines in dynamic links.  The
// first layout reserves room for the program headers that the header count
// foresees (two loads, interpreter, dynamic section, stack); a section
// placed with --section-start needs a third load, so the segment
// assignment grows the headers by one entry and lays the code out again
// 0x20 bytes further on.  The relaxation runs again on that layout: a
// branch that the move takes out of reach still gets its trampoline, and
// the programs run under qemu-ppc with the loader of Debian's
// libc6-powerpc-cross.  The link map keeps the address each branch had in
// the pass that gave it its trampoline.  The passes themselves go on until
// one adds nothing, also when the headers stay as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/e2e.h"

namespace {

const std::string kSysroot = "/usr/powerpc-linux-gnu";
const std::string kFixtures = "link/ppc32_map_addresses/";

const vktest::target_abi& abi_linux32() {
  static const vktest::target_abi abi = [] {
    vktest::target_abi a = vktest::abi_ppc32();
    a.name = "ppc32_linux";
    a.triple = "powerpc-unknown-linux-gnu";
    a.vk_flags = {"-m", "elf32ppc"};
    return a;
  }();
  return abi;
}

std::string hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
  return buf;
}

// The lines of TEXT.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t from = 0, to; from < text.size(); from = to + 1) {
    to = text.find('\n', from);
    if (to == std::string::npos) to = text.size();
    lines.push_back(text.substr(from, to - from));
  }
  return lines;
}

// The value llvm-nm gives SYMBOL in FILE, or ~0 when it has none.
uint64_t symbol_value(const std::string& file, const std::string& symbol) {
  vktest::run_result r = vktest::run({"llvm-nm", file});
  for (const std::string& line : lines_of(r.out))
    if (line.size() > symbol.size() + 3 &&
        line.compare(line.size() - symbol.size() - 1, std::string::npos, " " + symbol) == 0)
      return strtoull(line.c_str(), nullptr, 16);
  ADD_FAILURE() << symbol << " not in " << file << "\n" << r.out;
  return ~uint64_t{0};
}

// The section offset of the R_PPC_REL24 call to SYMBOL in the object OBJ.
uint64_t call_offset(const std::string& obj, const std::string& symbol) {
  vktest::run_result r = vktest::run({"llvm-readelf", "-r", obj});
  for (const std::string& line : lines_of(r.out))
    if (line.find(" R_PPC_REL24 ") != std::string::npos &&
        line.find("   " + symbol + " + 0") != std::string::npos)
      return strtoull(line.c_str(), nullptr, 16);
  ADD_FAILURE() << "no call to " << symbol << " in " << obj << "\n" << r.out;
  return ~uint64_t{0};
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class Ppc32MapAddresses : public testing::Test {
 protected:
  void SetUp() override {
    if (!vktest::have_program("clang") || !vktest::have_program("llvm-readelf"))
      GTEST_SKIP() << "clang or llvm-readelf not found";
    vktest::run({"mkdir", "-p", dir.file("lib")});
    lib = dir.file("lib/libd.so");
    const std::string lib_o = compile("link/ppc32_dynamic/lib.c", "lib.o", {"-fPIC", "-O1"});
    const std::string helper_o =
        compile("link/ppc32_dynamic/helper.c", "helper.o", {"-fPIC", "-O1"});
    vktest::run_result r = vktest::link(
        abi_linux32(), {"-shared", "-soname", "libd.so", lib_o, helper_o, "-o", lib});
    ASSERT_EQ(r.status, 0) << r.err;
    start = vktest::start_object(dir, abi_linux32(), {"-fno-pic"});
    ASSERT_FALSE(start.empty());
    main_o = compile(kFixtures + "main.c", "main.o", {"-fno-pic", "-O2"});
    far_o = compile(kFixtures + "far.c", "far.o", {"-fno-pic", "-O2"});
  }
  std::string compile(const std::string& src, const std::string& out,
                      const std::vector<std::string>& flags) {
    vktest::run_result r = vktest::cc(abi_linux32(), src, dir.file(out), flags);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir.file(out);
  }
  // Links start.o, EXTRA, main.o, far.o and the library into PROG with
  // .far at FAR and a map on standard output.
  vktest::run_result link(const std::string& prog, const std::vector<std::string>& extra,
                          uint64_t far) {
    std::vector<std::string> args = {"-dynamic-linker", "/lib/ld.so.1", "-M", start};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {main_o, far_o, lib, "--section-start=.far=" + hex(far), "-o", prog});
    return vktest::link(abi_linux32(), args);
  }
  void expect_runs(const std::string& prog) {
    if (!vktest::can_run(abi_linux32()) || vktest::absent(kSysroot + "/lib/ld.so.1")) return;
    vktest::run_result ran = vktest::run_on(
        abi_linux32(), prog, {"-L", kSysroot, "-E", "LD_LIBRARY_PATH=" + dir.file("lib")});
    EXPECT_EQ(ran.status, 43) << ran.err;
    EXPECT_EQ(ran.out, "35\n");
  }
  vktest::scratch_dir dir;
  std::string lib, start, main_o, far_o;
};

// One load more than the header count foresaw: the code moves by one
// program header after the pass that made main's trampoline, and the map
// line keeps that pass's address.  Calls from the fixed .far section keep
// their addresses.
TEST_F(Ppc32MapAddresses, MapLinesKeepTheAddressOfTheRelaxationPass) {
  const std::string prog = dir.file("prog");
  vktest::run_result l = link(prog, {}, 0x6000000);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  const std::string phdrs = vktest::run({"llvm-readelf", "-l", prog}).out;
  EXPECT_NE(phdrs.find("There are 7 program headers"), std::string::npos) << phdrs;
  EXPECT_EQ(count_of(phdrs, "\n  LOAD "), 3u) << phdrs;

  const uint64_t call = symbol_value(prog, "main") - symbol_value(main_o, "main") +
                        call_offset(main_o, "far_add");
  EXPECT_EQ(count_of(l.out, "main.o: Adjusting branch at " + hex(call - 0x20) +
                                " towards \"far_add\" in section .far\n"),
            1u)
      << l.out;
  const uint64_t back = symbol_value(prog, "far_add") + call_offset(far_o, "near_twice");
  EXPECT_EQ(count_of(l.out, "far.o: Adjusting branch at " + hex(back) +
                                " towards \"near_twice\" in section .text\n"),
            1u)
      << l.out;
  expect_runs(prog);
}

// .far below the code, placed so that its call back into .text is within
// reach in the first layout and 0x10 bytes beyond it once the headers have
// grown: the relaxation after the segment assignment gives it a trampoline.
TEST_F(Ppc32MapAddresses, BranchMovedOutOfReachByTheHeadersGetsATrampoline) {
  const std::string pad_s = dir.file("pad.s");
  vktest::write_file(pad_s, ".text\n.space 0x1000000\n.section .note.GNU-stack,\"\",@progbits\n");
  const std::string pad_o = dir.file("pad.o");
  ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc-unknown-linux-gnu", "-filetype=obj", pad_s,
                         "-o", pad_o})
                .status,
            0);
  // Where near_twice ends up does not depend on where .far goes.
  const std::string probe = dir.file("probe");
  vktest::run_result l = link(probe, {pad_o}, 0x800000);
  ASSERT_EQ(l.status, 0) << l.err;
  const uint64_t target = symbol_value(probe, "near_twice");
  const uint64_t at = call_offset(far_o, "near_twice");
  const uint64_t far = target - at - 0x2000010;

  const std::string prog = dir.file("prog");
  l = link(prog, {pad_o}, far);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  EXPECT_EQ(symbol_value(prog, "near_twice"), target);
  EXPECT_EQ(symbol_value(prog, "far_add"), far);
  const std::string phdrs = vktest::run({"llvm-readelf", "-l", prog}).out;
  EXPECT_EQ(count_of(phdrs, "\n  LOAD "), 3u) << phdrs;
  // The later pass adds the trampoline: its line follows the one of the
  // call to lib_add, which comes after it in the section.
  const size_t plt = l.out.find("far.o: Adjusting branch at " +
                                hex(far + call_offset(far_o, "lib_add")) +
                                " towards \"lib_add\" in section .plt\n");
  const size_t back = l.out.find("far.o: Adjusting branch at " + hex(far + at) +
                                 " towards \"near_twice\" in section .text\n");
  ASSERT_NE(plt, std::string::npos) << l.out;
  ASSERT_NE(back, std::string::npos) << l.out;
  EXPECT_LT(plt, back);
  expect_runs(prog);
}

}  // namespace

namespace {

// Three calls in a chain, none of them moving the program headers: far is
// out of reach of c.o's call from the start; b.o's call to t2 leaves reach
// when c.o's trampoline comes, a.o's call to t1 when b.o's comes.  The
// passes go on until none adds a trampoline.
TEST(Ppc32TrampolinePasses, ChainOfTrampolinesRunsToTheEnd) {
  const std::string note = ".section .note.GNU-stack,\"\",@progbits\n";
  const std::pair<const char*, std::string> sources[] = {
      {"a", ".text\n.globl _start\n_start:\n  bl t1\n  li 0,1\n  li 3,7\n  sc\n"
            ".data\n.long 1\n"},
      {"b", ".text\n  bl t2\n.space 0x100\n"},
      {"c", ".text\n  bl far\n.space " + std::to_string(0x2000000 - 48 - 0x100) + "\n"},
      // t1 is 0x1ffffe8 bytes after _start, t2 0x1fffff8 after b.o's call.
      {"e", ".text\n.globl t1\nt1:\n  li 0,1\n  li 3,42\n  sc\n.space 20\n"},
      {"d", ".text\n.globl t2\nt2:\n  li 0,1\n  li 3,43\n  sc\n.space 0x1000\n"
            ".globl far\nfar:\n  blr\n"}};
  vktest::scratch_dir dir;
  std::vector<std::string> args = {"-M"};
  for (const auto& [name, text] : sources) {
    const std::string src = dir.file(std::string(name) + ".s");
    vktest::write_file(src, text + note);
    args.push_back(dir.file(std::string(name) + ".o"));
    ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1", "-filetype=obj", src,
                           "-o", args.back()})
                  .status,
              0);
  }
  const std::string out = dir.file("prog");
  args.insert(args.end(), {"-o", out});
  vktest::run_result l = vktest::link(vktest::abi_ppc32(), args);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  const size_t c = l.out.find("c.o: Adjusting branch at ");
  const size_t b = l.out.find("b.o: Adjusting branch at ");
  const size_t a = l.out.find("a.o: Adjusting branch at ");
  ASSERT_NE(a, std::string::npos) << l.out;
  ASSERT_NE(b, std::string::npos) << l.out;
  ASSERT_NE(c, std::string::npos) << l.out;
  EXPECT_LT(c, b);
  EXPECT_LT(b, a);
  const std::string phdrs = vktest::run({"llvm-readelf", "-l", out}).out;
  EXPECT_EQ(count_of(phdrs, "\n  LOAD "), 2u) << phdrs;
  if (!vktest::can_run(vktest::abi_ppc32())) GTEST_SKIP() << "qemu-ppc missing";
  EXPECT_EQ(vktest::run_on(vktest::abi_ppc32(), out).status, 42);
}

}  // namespace
