// The independent tools every other test relies on: present, and able to
// make and read a PowerPC object, so a broken toolchain shows at once.
#include <gtest/gtest.h>

#include "common/testutil.h"

namespace {

// Checks the external programs from the outside in. First each one must be found on the path, then
// llvm-mc must list the PowerPC targets, and last a one-line C function is compiled for three
// triples and its ELF header read back. The steps share no state, so a missing program is reported
// by name beside the failures it causes.
class ToolPresent : public ::testing::TestWithParam<const char*> {};

TEST_P(ToolPresent, OnPath) { EXPECT_TRUE(vktest::have_program(GetParam())) << GetParam(); }

INSTANTIATE_TEST_SUITE_P(Tools, ToolPresent,
                         ::testing::Values("clang", "llvm-mc", "llvm-readelf", "llvm-objdump",
                                           "llvm-nm", "llvm-ar", "ld.lld", "qemu-ppc64", "qemu-ppc64le",
                                           "qemu-ppc"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so ld.lld
                           // becomes ld_lld.
                           std::string s = info.param;
                           for (char& c : s)
                             if (c == '-' || c == '.') c = '_';
                           return s;
                         });

TEST(Tools, ClangKnowsThePowerPCTargets) {
  auto r = vktest::run({"llvm-mc", "--version"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ppc64"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ppc32"), std::string::npos) << r.out;
}

// The last two fields are texts that must appear in the header llvm-readelf prints for an object
// of that triple.
struct smoke_case {
  const char* triple;
  const char* cls;
  const char* data;
};

class ToolSmoke : public ::testing::TestWithParam<smoke_case> {};

TEST_P(ToolSmoke, CompileAndReadHeader) {
  const smoke_case& c = GetParam();
  vktest::scratch_dir dir;
  std::string obj = dir.file("smoke.o");
  auto cc = vktest::compile_c(c.triple, "int answer(int x) { return x * 42; }\n", obj);
  // Asserted, because without an object the header checks would only add noise.
  ASSERT_EQ(cc.status, 0) << cc.err;
  auto re = vktest::run({"llvm-readelf", "-h", obj});
  ASSERT_EQ(re.status, 0) << re.err;
  EXPECT_TRUE(re.err.empty()) << re.err;
  EXPECT_NE(re.out.find(c.cls), std::string::npos) << re.out;
  EXPECT_NE(re.out.find(c.data), std::string::npos) << re.out;
  EXPECT_NE(re.out.find("REL (Relocatable file)"), std::string::npos) << re.out;
  EXPECT_NE(re.out.find("PowerPC"), std::string::npos) << re.out;
}

// Tests are named 0, 1 and 2 by position, as the triples hold dashes and dots.
INSTANTIATE_TEST_SUITE_P(
    Triples, ToolSmoke,
    ::testing::Values(smoke_case{"powerpc64-unknown-freebsd15.1", "ELF64", "big endian"},
                      smoke_case{"powerpc64le-unknown-freebsd15.1", "ELF64", "little endian"},
                      smoke_case{"powerpc-unknown-freebsd15.1", "ELF32", "big endian"}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
