// Thread-local variables in static 64-bit PowerPC programs (both byte
// orders) run under qemu.  The start file (start_elfv2_tls.c) builds the
// thread-local block from PT_TLS and points r13, the thread pointer,
// 0x7000 bytes into it; it also provides __tls_get_addr for the sequences
// the link keeps.  With optimisation, general- and local-dynamic calls
// become offsets from r13 and initial-exec loads from the GOT do too.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;
using vktest::scratch_dir;

struct tls_case {
  const char* name;
  const char* model;
  bool optimise;
  bool calls_left;     // bl __tls_get_addr stays in the program
  // A .got output section stays: GOT words of kept sequences, or .toc
  // address words of small-model code (not edited).
  bool got_left;
  const char* code_model = "-mcmodel=medium";
};

class Ppc64Tls : public testing::TestWithParam<tls_case> {};

TEST_P(Ppc64Tls, ProgramRuns) {
  const tls_case& c = GetParam();
  for (vktest::target_abi abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    abi.start = "start_elfv2_tls.c";
    scratch_dir dir;
    std::vector<std::string> objects = {vktest::start_object(dir, abi)};
    ASSERT_NE(objects[0], "");
    for (const char* src : {"main", "use", "vars"}) {
      objects.push_back(dir.file(std::string(src) + ".o"));
      run_result r = vktest::cc(abi, std::string("link/ppc64_tls/") + src + ".c", objects.back(),
                                {c.model, c.code_model, "-O2"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    std::vector<std::string> args = objects;
    if (!c.optimise) args.push_back("--no-tls-optimize");
    const std::string out = dir.file("prog");
    args.insert(args.end(), {"-o", out});
    run_result l = vktest::link(abi, args);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");

    run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out});
    ASSERT_EQ(dis.status, 0);
    const bool calls = dis.out.find(" <__tls_get_addr>\n") != std::string::npos;
    EXPECT_EQ(calls, c.calls_left) << dis.out;
    if (c.optimise) {
      // Local-exec within 32 KiB of the thread pointer: the addis of the
      // high half is gone and the low half adds to r13 itself.
      EXPECT_TRUE(std::regex_search(dis.out, std::regex(R"(addi \d+, 13, )"))) << dis.out;
    }
    run_result ro = vktest::run({"llvm-readelf", "-lS", out});
    EXPECT_EQ(ro.err, "");
    EXPECT_NE(ro.out.find("TLS"), std::string::npos);
    // Relaxed accesses leave no GOT behind.
    EXPECT_EQ(ro.out.find(" .got ") != std::string::npos, c.got_left) << ro.out;

    if (!vktest::can_run(abi)) continue;
    run_result ran = vktest::run_on(abi, out);
    EXPECT_EQ(ran.status, 85) << ran.err;
    EXPECT_EQ(ran.out, "42 5 13");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Models, Ppc64Tls,
    testing::Values(tls_case{"exec_relaxed", "-fno-pic", true, false, false},
                    tls_case{"exec_kept", "-fno-pic", false, false, true},
                    tls_case{"pic_relaxed", "-fPIC", true, false, false},
                    tls_case{"pic_kept", "-fPIC", false, true, true},
                    // 16-bit GOT offsets (single-instruction sequences).
                    tls_case{"small_exec_relaxed", "-fno-pic", true, false, true,
                             "-mcmodel=small"},
                    tls_case{"small_pic_relaxed", "-fPIC", true, false, true, "-mcmodel=small"},
                    tls_case{"small_pic_kept", "-fPIC", false, true, true, "-mcmodel=small"}),
    [](const testing::TestParamInfo<tls_case>& i) { return std::string(i.param.name); });

// An old-style sequence (no marker; the call is the next relocation after
// the argument set-up) relaxes to local-exec like a marked one.
TEST(Ppc64TlsOldStyle, Relaxed) {
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    const bool be = std::string(abi.name) == "ppc64";
    scratch_dir dir;
    std::vector<std::string> objects;
    for (const char* src : {"oldstyle", "tga"}) {
      objects.push_back(dir.file(std::string(src) + ".o"));
      run_result a = vktest::assemble(
          be ? "powerpc64-unknown-freebsd" : "powerpc64le-unknown-freebsd",
          vktest::read_file(vktest::fixture(std::string("link/ppc64_tls/") + src + ".s")),
          objects.back());
      ASSERT_EQ(a.status, 0) << a.err;
    }
    for (const bool optimise : {true, false}) {
      const std::string out = dir.file(optimise ? "relaxed" : "kept");
      std::vector<std::string> args = objects;
      args.insert(args.end(), {"-o", out});
      if (!optimise) args.push_back("--no-tls-optimize");
      run_result l = vktest::link(abi, args);
      ASSERT_EQ(l.status, 0) << l.err;
      EXPECT_EQ(l.err, "");
      run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out});
      const size_t f = dis.out.find("<f>:\n");
      ASSERT_NE(f, std::string::npos) << dis.out;
      std::string code;
      size_t at = f + 5;
      for (int i = 0; i < 4; i++) {
        const size_t tab = dis.out.find('\t', at);
        const size_t end = dis.out.find('\n', at);
        code += dis.out.substr(tab + 1, end - tab - 1) + ";";
        at = end + 1;
      }
      if (optimise)
        EXPECT_EQ(code, "nop;nop;addi 3, 13, -28672;nop;");
      else
        EXPECT_NE(code.find("bl 0x"), std::string::npos) << code;
    }
  }
}

// Inputs the relaxation cannot take.  A marker that does not sit on its
// call fails the link; thread-pointer code of an unknown form, and
// old-style calls whose argument set-up is not next to them, turn the
// relaxation off (said in the map, the lost argument on standard error
// too) and the link keeps every call.
struct fault_case {
  const char* name;
  std::vector<const char*> sources;  // under link/ppc64_tls, assembled
  int status;
  // Standard error; "@" stands for the scratch directory, "%" for the
  // offset that differs between byte orders (big-endian, little-endian).
  const char* err;
  const char* offsets[2];
  bool in_map;
  bool relax_off = true;  // the relaxation was turned off
  const char* map_only = nullptr;  // said in the map and not on standard error ("@" as above)
};

class Ppc64TlsFaults : public testing::TestWithParam<fault_case> {};

TEST_P(Ppc64TlsFaults, Reported) {
  const fault_case& c = GetParam();
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    const bool be = std::string(abi.name) == "ppc64";
    scratch_dir dir;
    std::vector<std::string> args;
    for (const char* src : c.sources) {
      const std::string obj = dir.file(std::string(src) + ".o");
      const std::string text = vktest::read_file(
          vktest::fixture(std::string("link/ppc64_tls/") + src + ".s"));
      run_result a = vktest::assemble(be ? "powerpc64-unknown-freebsd" : "powerpc64le-unknown-freebsd",
                                      text, obj);
      ASSERT_EQ(a.status, 0) << a.err;
      args.push_back(obj);
    }
    const std::string out = dir.file("prog"), map = dir.file("prog.map");
    args.insert(args.end(), {"-Map", map, "-o", out});
    run_result l = vktest::link(abi, args);
    std::string want;
    for (const char* p = c.err; *p != '\0'; ++p) {
      if (*p == '@')
        want += dir.file("");
      else if (*p == '%')
        want += c.offsets[be ? 0 : 1];
      else
        want += *p;
    }
    size_t vk_at = want.find("VK");
    if (vk_at != std::string::npos) want.replace(vk_at, 2, vktest::vk_path());
    EXPECT_EQ(l.err, want);
    EXPECT_EQ(l.status, c.status);
    if (c.status != 0) {
      EXPECT_TRUE(vktest::absent(out));
      continue;
    }
    if (!c.relax_off) continue;
    // Nothing was relaxed: the general-dynamic call of gd.s stays.
    run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out});
    EXPECT_NE(dis.out.find("bl 0x"), std::string::npos) << dis.out;
    EXPECT_EQ(dis.out.find("addis 3, 13"), std::string::npos) << dis.out;
    if (c.in_map) {
      const std::string last = want.substr(want.rfind('\n', want.size() - 2) + 1);
      EXPECT_NE(vktest::read_file(map).find(last.substr(last.find(':') + 1)), std::string::npos);
    }
    if (c.map_only != nullptr) {
      std::string text;
      for (const char* p = c.map_only; *p != '\0'; ++p) text += *p == '@' ? dir.file("") : std::string(1, *p);
      EXPECT_NE(vktest::read_file(map).find(text), std::string::npos) << vktest::read_file(map);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Ppc64TlsFaults,
    testing::Values(
        fault_case{"marker_off_call", {"bad_marker", "tga"}, 1,
                   "@bad_marker.o: in function `f':\n"
                   "@bad_marker.o:(.text+0x8): error: R_PPC64_TLSGD unexpected insn 0x7c842214.\n"
                   "VK: final link failed: bad value\n",
                   {"", ""}, false},
        fault_case{"tprel_odd_forms", {"gd", "tprel_odd", "tga"}, 0, "", {"", ""}, false, true,
                   "@tprel_odd.o:(.text+0x2): warning: R_PPC64_TPREL16_HA unexpected insn "
                   "0x3c820000.\n"},
        fault_case{"call_without_arg", {"gd", "lost_arg", "tga"}, 0,
                   "@lost_arg.o:(.text+0x4) __tls_get_addr lost arg, TLS optimization disabled\n",
                   {"", ""}, true},
        fault_case{"arg_without_call", {"gd", "arg_lost", "tga"}, 0,
                   "@arg_lost.o:(.text+%) arg lost __tls_get_addr, TLS optimization disabled\n",
                   {"0x6", "0x4"}, true},
        fault_case{"toc_address_of_tls", {"gd", "nontls", "tga"}, 0,
                   "@nontls.o: in function `k':\n"
                   "@nontls.o:(.text+%): R_PPC64_TOC16_HA used with TLS symbol `y'\n",
                   {"0x2", "0x0"}, false, false}),
    [](const testing::TestParamInfo<fault_case>& i) { return std::string(i.param.name); });

}  // namespace
