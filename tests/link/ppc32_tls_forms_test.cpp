// Thread-local sequences of 32-bit PowerPC code in the forms compilers do
// not emit, assembled with llvm-mc (tests/fixtures/link/ppc32_tls_forms):
// general- and local-dynamic argument set-ups split into @ha/@l halves,
// with and without marker relocations on the __tls_get_addr call,
// initial-exec and DTP-relative GOT words reached with addis/lwz.  The
// link rewrites them as the TLS masks decide (llvm-objdump -d shows the
// words), --no-tls-optimize keeps them, and every program runs: static
// ones under qemu-ppc with the start file that sets r2, dynamic ones
// against a vk-made library with the loader of libc6-powerpc-cross.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;
using vktest::scratch_dir;

const std::string kFixtures = "link/ppc32_tls_forms/";
const std::string kSysroot = "/usr/powerpc-linux-gnu";

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// The body of FUNCTION in llvm-objdump -d output.
std::string body_of(const std::string& code, const std::string& function) {
  const size_t from = code.find("<" + function + ">:\n");
  if (from == std::string::npos) return "";
  const size_t to = code.find("\n\n", from);
  return code.substr(from, to == std::string::npos ? to : to - from);
}

int calls_in(const std::string& code, const std::string& function) {
  const std::string body = body_of(code, function);
  int n = 0;
  for (size_t at = body.find("\tbl "); at != std::string::npos; at = body.find("\tbl ", at + 1))
    n++;
  return n;
}

// Whether llvm-readelf -r output has a KIND record against NAME.
bool has_record(const std::string& relocs, const std::string& kind, const std::string& name) {
  for (size_t from = 0, to; from < relocs.size(); from = to + 1) {
    to = relocs.find('\n', from);
    if (to == std::string::npos) to = relocs.size();
    const std::string line = relocs.substr(from, to - from);
    if (has(line, " " + kind + " ") && has(line, "   " + name + " + ")) return true;
  }
  return false;
}

std::string tool(const std::vector<std::string>& argv) {
  run_result r = vktest::run(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << " " << r.err;
  EXPECT_EQ(r.err, "") << argv.back();
  return r.out;
}

std::string disassemble(const std::string& path) {
  return tool({"llvm-objdump", "-d", "--no-show-raw-insn", path});
}

std::string assemble(const scratch_dir& dir, const std::string& triple, const std::string& src,
                     const std::string& out) {
  run_result r = vktest::run({"llvm-mc", "-triple=" + triple, "-filetype=obj", src, "-o",
                              dir.file(out)});
  EXPECT_EQ(r.status, 0) << r.err;
  return dir.file(out);
}

vktest::target_abi tls_abi() {
  vktest::target_abi abi = vktest::abi_ppc32();
  abi.start = "start_ppc32_tls.c";
  return abi;
}

struct static_case {
  const char* name;
  bool optimise;
  // Instructions llvm-objdump -d shows in forms() and unmarked().
  std::vector<std::string> forms_code;
  std::vector<std::string> unmarked_code;
  int calls;  // bl instructions left in each function
  // The size of .got (llvm-readelf -S): the 12-byte secure-plt header and
  // what the masks leave: optimised, only the DTP-relative word; kept,
  // two general-dynamic pairs, the local-dynamic pair, the TP-relative
  // and the DTP-relative words.
  const char* got_size;
};

class Ppc32TlsFormsStatic : public testing::TestWithParam<static_case> {};

// The thread-local segment holds gd_var, gd_old, ie_var, ld_var, dtp_var
// and ld_old at offsets 0, 4, ..., 20: the thread pointer is 0x7000 past
// its start, a module's DTP-relative offsets count from 0x8000 past it.
TEST_P(Ppc32TlsFormsStatic, SequencesAreRewrittenAndRun) {
  const static_case& c = GetParam();
  const vktest::target_abi abi = tls_abi();
  scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_NE(start, "");
  run_result cm = vktest::cc(abi, kFixtures + "main.c", dir.file("main.o"), {"-O2"});
  ASSERT_EQ(cm.status, 0) << cm.err;
  const std::string forms = assemble(dir, "powerpc-unknown-freebsd15.1",
                                     vktest::fixture(kFixtures + "forms.s"), "forms.o");
  const std::string out = dir.file("prog");
  std::vector<std::string> args = {"-static", start, dir.file("main.o"), forms, "-o", out};
  if (!c.optimise) args.insert(args.begin(), "--no-tls-optimize");
  run_result l = vktest::link(abi, args);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");

  const std::string code = disassemble(out);
  const std::string f = body_of(code, "forms");
  const std::string u = body_of(code, "unmarked");
  for (const std::string& insn : c.forms_code) EXPECT_TRUE(has(f, "\t" + insn + "\n")) << insn << f;
  for (const std::string& insn : c.unmarked_code)
    EXPECT_TRUE(has(u, "\t" + insn + "\n")) << insn << u;
  EXPECT_EQ(calls_in(code, "forms"), c.calls) << f;
  EXPECT_EQ(calls_in(code, "unmarked"), c.calls) << u;
  run_result ro = vktest::run({"llvm-readelf", "-lS", out});
  EXPECT_EQ(ro.err, "");
  const size_t got = ro.out.find(" .got ");
  ASSERT_NE(got, std::string::npos) << ro.out;
  const std::string line = ro.out.substr(got, ro.out.find('\n', got) - got);
  EXPECT_TRUE(has(line, std::string(" ") + c.got_size + " 00  WA")) << line;

  if (!vktest::can_run(abi)) GTEST_SKIP() << "qemu-ppc missing";
  run_result ran = vktest::run_on(abi, out);
  EXPECT_EQ(ran.status, 63) << ran.err;
  EXPECT_EQ(ran.out, "tls 29 34\n");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Ppc32TlsFormsStatic,
    testing::Values(
        // Local-exec everywhere: the @ha halves of the set-ups become nops,
        // the @l halves "addis rT,r2,x@tprel@ha" (a nop again, as the
        // offset fits 16 bits), the calls "addi r3,r3,x@tprel@l" on r2.
        // The local-dynamic base is the block + 0x8000 (tp + 0x1000); the
        // initial-exec GOT load and its marked lwzx become an r2-relative
        // lwz.  The DTP-relative GOT word stays.
        static_case{"optimised",
                    true,
                    {"addi 3, 2, -28672", "addi 3, 2, 4096", "addis 4, 3, 0",
                     "lwz 4, -32756(4)", "lwz 4, -28664(2)", "lwzx 4, 3, 4"},
                    {"addi 3, 2, -28668", "addi 3, 2, 4096", "addi 3, 3, -32748"},
                    0,
                    "000010"},
        static_case{"kept",
                    false,
                    {"addis 3, 30, 0", "lwzx 4, 4, 2", "lwzx 4, 3, 4"},
                    {"addis 3, 30, 0", "addi 3, 3, -32748"},
                    2,
                    "00002c"}),
    [](const testing::TestParamInfo<static_case>& info) { return std::string(info.param.name); });

struct map_case {
  const char* name;
  const char* source;
  const char* map_line;  // what the link map says, after the input's name
  const char* kept;      // an instruction that stays as it was
};

// Sequences the optimisation cannot follow: it reports them in the link
// map and leaves every access as it is; the link still succeeds.
TEST(Ppc32TlsFormsMap, UnfollowableSequencesDisableTheOptimisation) {
  const std::vector<map_case> cases = {
      // A call of __tls_get_addr with no set-up before it.
      {"lost_arg",
       "  nop\n  bl __tls_get_addr\n  addis 3, 30, x@got@tlsgd@ha\n"
       "  addi 3, 3, x@got@tlsgd@l\n  bl __tls_get_addr\n",
       ":(.text+0x4) __tls_get_addr lost arg, TLS optimization disabled\n", "addis 3, 30, 0"},
      // A set-up whose call is not the next relocation, in a section of
      // unmarked calls.
      {"arg_lost",
       "  addis 3, 30, x@got@tlsgd@ha\n  addi 3, 3, x@got@tlsgd@l\n"
       "  addis 4, 30, x@got@tprel@ha\n  bl __tls_get_addr\n",
       ":(.text+0x6) arg lost __tls_get_addr, TLS optimization disabled\n", "addis 3, 30, 0"},
      // Local-exec code not based on r2: no access is shortened.
      {"unexpected_insn",
       "  addis 3, 4, x@tprel@ha\n  addis 5, 2, x@tprel@ha\n  addi 5, 5, x@tprel@l\n",
       ":(.text+0x2): warning: R_PPC_TPREL16_HA unexpected insn 0x3c640000.\n",
       "addis 5, 2, 0"},
  };
  const vktest::target_abi abi = tls_abi();
  for (const map_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const std::string src = dir.file("t.s");
    vktest::write_file(src, std::string(".text\n.globl _start\n_start:\n") + c.source +
                                "  blr\n.globl __tls_get_addr\n__tls_get_addr:\n  blr\n"
                                ".section .tbss,\"awT\",@nobits\n.globl x\nx: .long 0\n");
    const std::string obj = assemble(dir, "powerpc-unknown-freebsd15.1", src, "t.o");
    run_result r = vktest::link(abi, {"-M", "-static", obj, "-o", dir.file("t")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, obj + c.map_line)) << r.out;
    EXPECT_TRUE(has(disassemble(dir.file("t")), std::string("\t") + c.kept + "\n"));
  }
}

// A library of the variables (with a local-dynamic access of its own to
// an exported variable), and a program whose split sequences reach them:
// the general-dynamic access becomes initial-exec (the @ha half addresses
// the TP-relative GOT word, the @l half loads it, the call adds r2; also
// without a marker on the call), the initial-exec access stays, the
// local-dynamic one of the program's own variable becomes local-exec.
// With --no-tls-optimize the general-dynamic pair (DTPMOD32, DTPREL32)
// and the calls stay.
TEST(Ppc32TlsFormsShared, ProgramAgainstAVkLibrary) {
  if (vktest::absent(kSysroot + "/lib/ld.so.1") || vktest::absent(kSysroot + "/lib/libc.so.6"))
    GTEST_SKIP() << "the 32-bit PowerPC loader is not installed";
  vktest::target_abi abi = vktest::abi_ppc32();
  abi.name = "ppc32_linux";
  abi.triple = "powerpc-unknown-linux-gnu";
  abi.vk_flags = {"-m", "elf32ppc"};
  scratch_dir dir;
  vktest::run({"mkdir", "-p", dir.file("lib")});
  run_result cl = vktest::cc(abi, kFixtures + "lib.c", dir.file("lib.o"), {"-fPIC", "-O1"});
  ASSERT_EQ(cl.status, 0) << cl.err;
  const std::string libld = assemble(dir, "powerpc-unknown-linux-gnu",
                                     vktest::fixture(kFixtures + "libld.s"), "libld.o");
  const std::string lib = dir.file("lib/libf.so");
  run_result ll = vktest::link(abi, {"-shared", "-soname", "libf.so", dir.file("lib.o"), libld,
                                     kSysroot + "/lib/ld.so.1", "-o", lib});
  ASSERT_EQ(ll.status, 0) << ll.err;
  EXPECT_EQ(ll.err, "");
  // The exported variable of the library's local-dynamic access has a
  // pair of its own; the library keeps the call.
  const std::string lib_relocs = tool({"llvm-readelf", "-r", lib});
  EXPECT_TRUE(has_record(lib_relocs, "R_PPC_DTPMOD32", "lib_ld")) << lib_relocs;
  EXPECT_EQ(calls_in(disassemble(lib), "lib_ld_get"), 1);
  const std::string start = vktest::start_object(dir, abi, {"-fno-pic"});
  ASSERT_NE(start, "");
  run_result cm = vktest::cc(abi, kFixtures + "dyn_main.c", dir.file("main.o"), {"-fno-pic"});
  ASSERT_EQ(cm.status, 0) << cm.err;
  const std::string forms =
      assemble(dir, "powerpc-unknown-linux-gnu", vktest::fixture(kFixtures + "dyn.s"), "dyn.o");

  for (const bool optimise : {true, false}) {
    SCOPED_TRACE(optimise ? "optimised" : "kept");
    const std::string out = dir.file(optimise ? "prog" : "prog_kept");
    std::vector<std::string> args = {"-dynamic-linker", "/lib/ld.so.1", "-rpath-link",
                                     kSysroot + "/lib", start, dir.file("main.o"), forms, lib,
                                     kSysroot + "/lib/libc.so.6", kSysroot + "/lib/ld.so.1",
                                     "-o", out};
    if (!optimise) args.insert(args.begin(), "--no-tls-optimize");
    run_result l = vktest::link(abi, args);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    const std::string code = disassemble(out);
    const std::string f = body_of(code, "dyn_forms");
    const std::string relocs = tool({"llvm-readelf", "-r", out});
    EXPECT_TRUE(has(f, "\tlwzx 4, 4, 2\n")) << f;
    EXPECT_TRUE(has_record(relocs, "R_PPC_TPREL32", "lib_ie")) << relocs;
    if (optimise) {
      EXPECT_EQ(calls_in(code, "dyn_forms"), 0) << f;
      EXPECT_EQ(calls_in(code, "dyn_unmarked"), 0) << code;
      EXPECT_TRUE(has(f, "\tadd 3, 3, 2\n")) << f;
      EXPECT_TRUE(has(body_of(code, "dyn_unmarked"), "\tadd 3, 3, 2\n")) << code;
      // No call is left, so __tls_get_addr needs no PLT entry.
      EXPECT_FALSE(has(relocs, "__tls_get_addr")) << relocs;
      EXPECT_TRUE(has(f, "\taddi 3, 2, 4096\n")) << f;
      EXPECT_TRUE(has_record(relocs, "R_PPC_TPREL32", "lib_gd")) << relocs;
      EXPECT_FALSE(has(relocs, "R_PPC_DTPMOD32")) << relocs;
      // The @l half loads the TP-relative word: lwz 3,N(3).
      const size_t at = f.find("\tlwz 3, ");
      ASSERT_NE(at, std::string::npos) << f;
      EXPECT_EQ(f.substr(f.find('(', at), 4), "(3)\n") << f;
    } else {
      EXPECT_EQ(calls_in(code, "dyn_forms"), 2) << f;
      EXPECT_EQ(calls_in(code, "dyn_unmarked"), 1) << code;
      EXPECT_TRUE(has_record(relocs, "R_PPC_DTPMOD32", "lib_gd")) << relocs;
      EXPECT_TRUE(has_record(relocs, "R_PPC_DTPREL32", "lib_gd")) << relocs;
    }
    if (!vktest::can_run(abi)) continue;
    run_result ran = vktest::run_on(abi, out, {"-L", kSysroot, "-E",
                                               "LD_LIBRARY_PATH=" + dir.file("lib")});
    EXPECT_EQ(ran.status, 34) << ran.err;
    EXPECT_EQ(ran.out, "tls 324 100 1000\n");
  }
}

}  // namespace
