// Thread-local variables in static 32-bit PowerPC programs run under
// qemu-ppc.  The start file (start_ppc32_tls.c) builds the thread-local
// block from PT_TLS and points r2, the thread pointer, 0x7000 bytes into
// it; it also provides __tls_get_addr for the sequences the link keeps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;
using vktest::scratch_dir;

vktest::target_abi tls_abi() {
  vktest::target_abi abi = vktest::abi_ppc32();
  abi.start = "start_ppc32_tls.c";
  return abi;
}

struct tls_case {
  const char* name;
  const char* model;
  bool optimise;
  // Calls of __tls_get_addr are left in the program.
  bool calls_left;
  // The size of .got as llvm-readelf -S shows it, when the case has one:
  // its header, and two general-dynamic pairs and the local-dynamic pair
  // (24 bytes) when the sequences are kept.
  const char* got_size;
};

class Ppc32Tls : public testing::TestWithParam<tls_case> {};

TEST_P(Ppc32Tls, ProgramRuns) {
  const tls_case& c = GetParam();
  const vktest::target_abi abi = tls_abi();
  scratch_dir dir;
  std::vector<std::string> objects = {vktest::start_object(dir, abi)};
  ASSERT_NE(objects[0], "");
  for (const char* src : {"main", "use", "vars"}) {
    objects.push_back(dir.file(std::string(src) + ".o"));
    run_result r = vktest::cc(abi, std::string("link/ppc32_tls/") + src + ".c", objects.back(),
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

  // The calls of __tls_get_addr (bl <__tls_get_addr>) and the r2-relative
  // rewrites show in the code.
  run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out});
  ASSERT_EQ(dis.status, 0);
  const bool calls = dis.out.find(" <__tls_get_addr>\n") != std::string::npos;
  EXPECT_EQ(calls, c.calls_left) << dis.out;
  if (c.optimise && std::string(c.model) != "-fno-pic") {
    EXPECT_NE(dis.out.find("addi 3, 2, "), std::string::npos) << dis.out;
  }
  run_result ro = vktest::run({"llvm-readelf", "-lS", out});
  EXPECT_EQ(ro.err, "");
  EXPECT_NE(ro.out.find("TLS"), std::string::npos);
  if (*c.got_size != '\0') {
    const size_t got = ro.out.find(" .got ");
    ASSERT_NE(got, std::string::npos) << ro.out;
    const std::string line = ro.out.substr(got, ro.out.find('\n', got) - got);
    EXPECT_NE(line.find(std::string(" ") + c.got_size + " 00  WA"), std::string::npos) << line;
  }

  if (!vktest::can_run(abi)) GTEST_SKIP() << "qemu-ppc missing";
  run_result ran = vktest::run_on(abi, out);
  EXPECT_EQ(ran.status, 85) << ran.err;
  EXPECT_EQ(ran.out, "42 5");
}

INSTANTIATE_TEST_SUITE_P(
    Models, Ppc32Tls,
    testing::Values(tls_case{"local_exec", "-fno-pic", true, false, ""},
                    tls_case{"initial_exec_kept", "-fno-pic", false, false, ""},
                    tls_case{"small_pic_relaxed", "-fpic", true, false, "000010"},
                    tls_case{"small_pic_kept", "-fpic", false, true, "000028"},
                    tls_case{"large_pic_relaxed", "-fPIC", true, false, "00000c"},
                    tls_case{"large_pic_kept", "-fPIC", false, true, "000024"}),
    [](const testing::TestParamInfo<tls_case>& i) { return std::string(i.param.name); });

}  // namespace
