// Branch trampolines of 32-bit PowerPC programs: calls whose target lies
// beyond the reach of the branch field go through a trampoline that the
// relaxation passes append to the calling section; the programs run under
// qemu-ppc.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::abi_ppc32;
using vktest::run_result;
using vktest::scratch_dir;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// main.c calls far_add, placed 72 MiB away in .far, three times; far_add
// calls back into .text.
std::vector<std::string> far_objects(const scratch_dir& dir, const char* model = "-fno-pic") {
  std::vector<std::string> objects = {vktest::start_object(dir, abi_ppc32())};
  for (const char* src : {"main", "far"}) {
    objects.push_back(dir.file(std::string(src) + ".o"));
    run_result r = vktest::cc(abi_ppc32(), std::string("link/ppc32_tramp/") + src + ".c",
                              objects.back(), {"-O2", model});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  return objects;
}

TEST(Ppc32Trampolines, FarCallsRunThroughTrampolines) {
  // Automatic (the code spans more than 32 MiB) and asked for with
  // --relax; calls of one section to one target share a trampoline.
  // -fPIC calls (R_PPC_PLTREL24 with the .got2 offset as addend) go to
  // the function itself.
  const std::pair<const char*, const char*> runs[] = {
      {"", "-fno-pic"}, {"--relax", "-fno-pic"}, {"", "-fPIC"}};
  for (const auto& [relax, model] : runs) {
    SCOPED_TRACE(std::string(relax) + " " + model);
    scratch_dir dir;
    std::vector<std::string> args = far_objects(dir, model);
    const std::string out = dir.file("prog");
    if (*relax != '\0') args.push_back(relax);
    args.insert(args.end(), {"--section-start=.far=0x6000000", "-M", "-o", out});
    run_result l = vktest::link(abi_ppc32(), args);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(count_of(l.out, "main.o: Adjusting branch at 0x"), 3u) << l.out;
    EXPECT_EQ(count_of(l.out, "towards \"far_add\" in section .far\n"), 3u) << l.out;
    EXPECT_EQ(count_of(l.out, "far.o: Adjusting branch at 0x"), 1u) << l.out;
    run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out});
    // One trampoline in each section: lis r12; addi r12; mtctr r12; bctr.
    EXPECT_EQ(count_of(dis.out, "\tbctr\n"), 2u) << dis.out;
    EXPECT_EQ(count_of(dis.out, "\tlis 12, 1536\n"), 1u) << dis.out;
    if (!vktest::can_run(abi_ppc32())) continue;
    run_result ran = vktest::run_on(abi_ppc32(), out);
    EXPECT_EQ(ran.status, 25) << ran.err;
    EXPECT_EQ(ran.out, "21\n");
  }
}

TEST(Ppc32Trampolines, NoRelaxLeavesFarCallsToFail) {
  scratch_dir dir;
  std::vector<std::string> args = far_objects(dir);
  const std::string out = dir.file("prog");
  args.insert(args.end(), {"--no-relax", "--section-start=.far=0x6000000", "-o", out});
  run_result l = vktest::link(abi_ppc32(), args);
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.err.find("main.c:(.text+0x20): relocation truncated to fit: R_PPC_REL24 against "
                       "symbol `far_add' defined in .far section in "),
            std::string::npos)
      << l.err;
  EXPECT_TRUE(vktest::absent(out));
}

TEST(Ppc32Trampolines, ConditionalBranchesGetOneSharedTrampoline) {
  // A 14-bit branch 40 KiB away needs a trampoline, a 24-bit one does not.
  scratch_dir dir;
  ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1", "-filetype=obj",
                         std::string(VK_FIXTURES_DIR) + "/link/ppc32_tramp/cond.s", "-o",
                         dir.file("cond.o")})
                .status,
            0);
  const std::string out = dir.file("prog");
  run_result l = vktest::link(abi_ppc32(), {"--relax", "-M", dir.file("cond.o"), "-o", out});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(count_of(l.out, "Adjusting branch at"), 2u) << l.out;
  run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out});
  EXPECT_EQ(count_of(dis.out, "\tbctr\n"), 1u) << dis.out;
  // Both conditional branches go to the trampoline after the call.
  const size_t start = dis.out.find("<_start>:");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(count_of(dis.out.substr(start), "<_start+0x10>\n"), 2u) << dis.out;
  EXPECT_NE(dis.out.find("\tbl 0x1800054 <far14>\n"), std::string::npos) << dis.out;
}

TEST(Ppc32Trampolines, TlsCallsThatGoAwayGetNone) {
  // The call ending a general-dynamic sequence that the link rewrites to
  // local-exec is dropped, so it gets no trampoline; kept, it gets one.
  scratch_dir dir;
  ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1", "-filetype=obj",
                         std::string(VK_FIXTURES_DIR) + "/link/ppc32_tramp/tlscall.s", "-o",
                         dir.file("tlscall.o")})
                .status,
            0);
  struct {
    const char* flag;
    size_t adjusted;
  } cases[] = {{"--relax", 0}, {"--no-tls-optimize", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    const std::string out = dir.file("prog");
    run_result l = vktest::link(abi_ppc32(), {"-M", c.flag, dir.file("tlscall.o"),
                                              "--section-start=.far=0x6000000", "-o", out});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(count_of(l.out, "Adjusting branch at 0x06000004 towards \"__tls_get_addr\""),
              c.adjusted)
        << l.out;
  }
}

TEST(Ppc32Trampolines, PieTrampolinesFindTheirTargetFromTheirOwnAddress) {
  // 32-byte trampolines (bcl/mflr, then @ha/@l of the distance), run at
  // whatever address qemu loads the PIE; a local target is "<unknown>".
  scratch_dir dir;
  ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1", "-filetype=obj",
                         std::string(VK_FIXTURES_DIR) + "/link/ppc32_tramp/piecall.s", "-o",
                         dir.file("piecall.o")})
                .status,
            0);
  const std::string out = dir.file("prog");
  run_result l = vktest::link(abi_ppc32(), {"-pie", "--no-dynamic-linker", "-M", dir.file("piecall.o"),
                                            "--section-start=.far=0x6000000", "-o", out});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(count_of(l.out, "towards \"<unknown>\" in section .far\n"), 2u) << l.out;
  EXPECT_EQ(count_of(l.out, "towards \"near\" in section .text\n"), 1u) << l.out;
  run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out});
  EXPECT_EQ(count_of(dis.out, "\tbcl 20, 31, "), 2u) << dis.out;
  EXPECT_NE(dis.out.find("\taddis 12, 12, 1536\n"), std::string::npos) << dis.out;
  EXPECT_NE(dis.out.find("\taddis 12, 12, -1536\n"), std::string::npos) << dis.out;
  if (!vktest::can_run(abi_ppc32())) GTEST_SKIP() << "qemu-ppc missing";
  EXPECT_EQ(vktest::run_on(abi_ppc32(), out).status, 42);
}

TEST(Ppc32Trampolines, RelocatableLinkOfASmallSectionGetsNone) {
  // The final link can still place the far calls of an 8 KiB section.
  scratch_dir dir;
  ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1", "-filetype=obj",
                         std::string(VK_FIXTURES_DIR) + "/link/ppc32_tramp/pagedata.s", "-o",
                         dir.file("pagedata.o")})
                .status,
            0);
  run_result l = vktest::link(abi_ppc32(), {"-r", "--relax", "-M", dir.file("pagedata.o"), "-o",
                                            dir.file("part.o")});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(count_of(l.out, "Adjusting branch"), 0u) << l.out;
  run_result rel = vktest::run({"llvm-readelf", "-r", dir.file("part.o")});
  EXPECT_EQ(count_of(rel.out, " R_PPC_REL24 "), 8u) << rel.out;
  // Linked again with .far out of reach, the calls get their trampolines.
  l = vktest::link(abi_ppc32(), {"-M", dir.file("part.o"), "--section-start=.far=0x6000000", "-o",
                                 dir.file("prog")});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(count_of(l.out, "Adjusting branch"), 8u) << l.out;
}

TEST(Ppc32Trampolines, InitCodeBranchesOverItsTrampoline) {
  // .init code falls through from one input to the next: the trampoline
  // goes one word past the section's code, which branches over it.
  scratch_dir dir;
  std::vector<std::string> args = {"--section-start=.far=0x6000000"};
  for (const char* src : {"init_a", "init_b"}) {
    args.push_back(dir.file(std::string(src) + ".o"));
    ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1", "-filetype=obj",
                           std::string(VK_FIXTURES_DIR) + "/link/ppc32_tramp/" + src + ".s",
                           "-o", args.back()})
                  .status,
              0);
  }
  const std::string out = dir.file("prog");
  args.insert(args.end(), {"-o", out});
  run_result l = vktest::link(abi_ppc32(), args);
  ASSERT_EQ(l.status, 0) << l.err;
  run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", "-j", ".init", out});
  EXPECT_NE(dis.out.find(" 1800078:      \tbl 0x1800080 <init+0xc>\n"
                         " 180007c:      \tb 0x1800090 <init+0x1c>\n"
                         " 1800080:      \tlis 12, 1536\n"),
            std::string::npos)
      << dis.out;
  if (!vktest::can_run(abi_ppc32())) GTEST_SKIP() << "qemu-ppc missing";
  EXPECT_EQ(vktest::run_on(abi_ppc32(), out).status, 111);
}

TEST(Ppc32Trampolines, RelaxationConvergesWhenATrampolinePushesATargetAway) {
  // _start reaches target (0x1fffff8 bytes on) until the trampoline of the
  // section between them moves it 16 bytes further: a later pass gives
  // _start's call a trampoline too, and the passes end.
  scratch_dir dir;
  const std::pair<const char*, const char*> sources[] = {
      {"a", ".text\n.globl _start\n_start:\n  bl target\n  blr\n"},
      {"b", ".text\n  bl far\n.space 0x1ffffec\n"},
      {"c", ".text\n.globl target\ntarget:\n  blr\n.section .far,\"ax\",@progbits\n"
            ".globl far\nfar:\n  blr\n"}};
  std::vector<std::string> args = {"-M", "--section-start=.far=0x8000000"};
  for (const auto& [name, text] : sources) {
    const std::string src = dir.file(std::string(name) + ".s");
    vktest::write_file(src, text);
    args.push_back(dir.file(std::string(name) + ".o"));
    ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1", "-filetype=obj", src,
                           "-o", args.back()})
                  .status,
              0);
  }
  const std::string out = dir.file("prog");
  args.insert(args.end(), {"-o", out});
  run_result l = vktest::link(abi_ppc32(), args);
  ASSERT_EQ(l.status, 0) << l.err;
  const size_t first = l.out.find("b.o: Adjusting branch at 0x0180007c towards \"far\"");
  const size_t second = l.out.find("a.o: Adjusting branch at 0x01800074 towards \"target\"");
  ASSERT_NE(first, std::string::npos) << l.out;
  ASSERT_NE(second, std::string::npos) << l.out;
  EXPECT_LT(first, second);
  run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn",
                                "--start-address=0x1800074", "--stop-address=0x180008c", out});
  EXPECT_NE(dis.out.find(" 1800074:      \tbl 0x180007c <_start+0x8>\n"), std::string::npos)
      << dis.out;
}

// A function of about 18 KiB: its code crosses four 4 KiB pages.
std::string big_program() {
  std::string text = "#include \"vkrt.h\"\n__attribute__((noinline)) int big(volatile int* p, int n) {\n"
                     "  int s = 0;\n";
  for (int i = 0; i < 700; i++)
    text += "  if (n > " + std::to_string(i) + ") s += p[" + std::to_string(i % 16) + "] * " +
            std::to_string(i + 3) + ";\n";
  text += "  return s;\n}\nint main(void) {\n  static volatile int v[16];\n"
          "  for (int i = 0; i < 16; i++) v[i] = i;\n  int s = big(v, 700);\n"
          "  vk_put_long(s);\n  return s % 251;\n}\n";
  return text;
}

TEST(Ppc32Ppc476, LastWordOfEachPageRunsFromThePatchArea) {
  scratch_dir dir;
  vktest::program_result r = vktest::build_and_run(dir, abi_ppc32(), {{"big.c", big_program()}},
                                                   {"-O1"}, {"--ppc476-workaround"});
  ASSERT_EQ(r.compiled.status, 0) << r.compiled.err;
  ASSERT_EQ(r.linked.status, 0) << r.linked.err;
  EXPECT_EQ(r.linked.err, "");
  run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", r.program});
  // Each page's last word branches to the patch area, which holds the
  // moved instruction and a branch back.
  for (const char* word : {" 1800ffc:", " 1801ffc:", " 1802ffc:", " 1803ffc:"}) {
    const size_t at = dis.out.find(word);
    ASSERT_NE(at, std::string::npos) << word;
    const std::string line = dis.out.substr(at, dis.out.find('\n', at) - at);
    EXPECT_NE(line.find("\tb 0x"), std::string::npos) << line;
  }
  EXPECT_EQ(count_of(dis.out, "\tb 0x1802000 <"), 1u);
  if (!vktest::can_run(abi_ppc32())) GTEST_SKIP() << "qemu-ppc missing";
  EXPECT_EQ(r.ran.status, 1848672 % 251) << r.ran.err;
  EXPECT_EQ(r.ran.out, "1848672");
}

TEST(Ppc32Ppc476, SectionWithoutRelocationsIsPatchedToo) {
  // 1100 additions cross the first page boundary; nothing in the section
  // has a relocation.
  scratch_dir dir;
  vktest::write_file(dir.file("norel.s"),
                     ".text\n.globl _start\n_start:\n  li 3, 0\n.rept 1100\n  addi 3, 3, 1\n"
                     ".endr\n  li 0, 234\n  sc\n");
  ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1", "-filetype=obj",
                         dir.file("norel.s"), "-o", dir.file("norel.o")})
                .status,
            0);
  const std::string out = dir.file("prog");
  run_result l =
      vktest::link(abi_ppc32(), {"--ppc476-workaround", dir.file("norel.o"), "-o", out});
  ASSERT_EQ(l.status, 0) << l.err;
  run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out});
  const size_t at = dis.out.find(" 1800ffc:");
  ASSERT_NE(at, std::string::npos) << dis.out;
  EXPECT_NE(dis.out.substr(at, dis.out.find('\n', at) - at).find("\tb 0x"), std::string::npos);
  if (!vktest::can_run(abi_ppc32())) GTEST_SKIP() << "qemu-ppc missing";
  EXPECT_EQ(vktest::run_on(abi_ppc32(), out).status, 1100 % 256);
}

TEST(Ppc32Ppc476, DataWordAtAPageEndStaysWhenRelocationsAreOutOfOrder) {
  scratch_dir dir;
  ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc-unknown-freebsd15.1", "-filetype=obj",
                         std::string(VK_FIXTURES_DIR) + "/link/ppc32_tramp/pagedata.s", "-o",
                         dir.file("pagedata.o")})
                .status,
            0);
  const std::string out = dir.file("prog");
  run_result l = vktest::link(
      abi_ppc32(), {"--ppc476-workaround", "--section-start=.text=0x1800000",
                    "--section-start=.far=0x6000000", dir.file("pagedata.o"), "-o", out});
  ASSERT_EQ(l.status, 0) << l.err;
  run_result bytes = vktest::run({"llvm-objdump", "-s", "-j", ".text", out});
  EXPECT_NE(bytes.out.find(" 1800ff0 00000000 00000000 00000000 01802004 "), std::string::npos)
      << bytes.out;
  run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out});
  EXPECT_NE(dis.out.find(" 1801ffc:      \tb 0x1802090 <"), std::string::npos) << dis.out;
  EXPECT_NE(dis.out.find(" 1802090:      \taddi 3, 3, 8196\n 1802094:      \tb 0x1802000 <"),
            std::string::npos)
      << dis.out;
}

}  // namespace
