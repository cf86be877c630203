// A little-endian relocatable link of a plain object and LTO intermediate
// code: the plain part, linked again into ".gnu_object_only", is written
// with the little-endian vector, which the target-name lookup does not
// know by name.

#include <gtest/gtest.h>

#include <string>

#include "common/e2e.h"

namespace {

using vktest::run_result;

TEST(ObjectOnlyLittleEndian, PlainPartIsKept) {
  vktest::scratch_dir dir;
  const vktest::target_abi& abi = vktest::abi_ppc64le();
  const std::string plain = dir.file("plain.o"), slim = dir.file("slim.o");
  run_result r = vktest::cc(abi, "link/object_only/plain.c", plain, {"-O1"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = vktest::run({"llvm-mc", std::string("-triple=") + abi.triple, "-filetype=obj",
                   vktest::fixture("link/object_only/slim_ir.s"), "-o", slim});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string tmp = dir.file("tmp");
  vktest::run({"mkdir", "-p", tmp});
  const std::string out = dir.file("out.o");
  r = vktest::run({"env", "TMPDIR=" + tmp, vktest::vk_path(), "-EL", "-r", plain, slim, "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  run_result dump = vktest::run({"llvm-readelf", "-x", ".gnu_object_only", out});
  ASSERT_EQ(dump.status, 0) << dump.err;
  // An ELF64 little-endian object.
  EXPECT_NE(dump.out.find("0x00000000 7f454c46 0201"), std::string::npos) << dump.out;
}

}  // namespace
