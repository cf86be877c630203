// Thread-local variables in static 64-bit PowerPC programs (both byte
// orders) run under qemu.  The start file (start_elfv2_tls.c) builds the
// thread-local block from PT_TLS and points r13, the thread pointer,
// 0x7000 bytes into it; it also provides __tls_get_addr for the sequences
// the link keeps.  With optimisation, general- and local-dynamic calls
// become offsets from r13 and initial-exec loads from the GOT do too.

#include <gtest/gtest.h>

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
  bool got_tprel_left;  // an initial-exec load from the GOT stays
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
                                {c.model, "-O2"});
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
      EXPECT_NE(dis.out.find("addis 3, 13, "), std::string::npos) << dis.out;
    }
    run_result ro = vktest::run({"llvm-readelf", "-lS", out});
    EXPECT_EQ(ro.err, "");
    EXPECT_NE(ro.out.find("TLS"), std::string::npos);
    // Relaxed accesses leave no GOT behind.
    EXPECT_EQ(ro.out.find(" .got ") != std::string::npos, c.calls_left || c.got_tprel_left)
        << ro.out;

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
                    tls_case{"pic_kept", "-fPIC", false, true, false}),
    [](const testing::TestParamInfo<tls_case>& i) { return std::string(i.param.name); });

}  // namespace
