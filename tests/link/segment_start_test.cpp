// -Ttext-segment and --image-base move the text segment of the built-in
// scripts (their SEGMENT_START("text-segment", ...)); a later option for the
// same segment wins; an address off the maximum page size warns once; the
// segment start taken by SEGMENT_START makes no output section of its own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;

const char kMain[] = "int main(void) { return 7; }\n";

struct segment_case {
  const char* what;
  const vktest::target_abi& (*abi)();
  std::vector<std::string> flags;
  const char* load;  // the first LOAD's virtual address, as llvm-readelf prints it
  bool warns;
};

TEST(SegmentStart, TextSegmentOptionsMoveTheProgram) {
  const segment_case cases[] = {
      {"ppc64 default", vktest::abi_ppc64, {}, "0x0000000010000000", false},
      {"ppc64 -Ttext-segment", vktest::abi_ppc64, {"-Ttext-segment=0x40000000"}, "0x0000000040000000", false},
      {"ppc64 --image-base, last wins", vktest::abi_ppc64,
       {"--image-base=0x40000000", "-Ttext-segment", "0x50000000"}, "0x0000000050000000", false},
      // The segment still starts on a page; the headers and code follow
      // the requested address.
      {"ppc64 off the page size", vktest::abi_ppc64, {"-Ttext-segment=0x40001000"}, "0x0000000040000000",
       true},
      {"ppc32 default", vktest::abi_ppc32, {}, "0x01800000", false},
      {"ppc32 -Ttext-segment", vktest::abi_ppc32, {"-Ttext-segment", "0x4000000"}, "0x04000000", false},
      {"ppc32 --image-base", vktest::abi_ppc32, {"--image-base=0x6000000"}, "0x06000000", false},
  };
  for (const segment_case& c : cases) {
    SCOPED_TRACE(c.what);
    vktest::scratch_dir dir;
    std::vector<std::string> flags = {"-static", "-Map", dir.file("prog.map")};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    vktest::program_result r = vktest::build_and_run(dir, c.abi(), {{"main.c", kMain}}, {"-O1"}, flags);
    ASSERT_EQ(r.linked.status, 0) << r.linked.err;
    EXPECT_EQ(r.linked.err.find("isn't multiple of maximum page size") != std::string::npos, c.warns)
        << r.linked.err;
    run_result l = vktest::run({"llvm-readelf", "-l", r.program});
    const size_t load = l.out.find("  LOAD ");
    ASSERT_NE(load, std::string::npos) << l.out;
    EXPECT_NE(l.out.substr(load, 80).find(c.load), std::string::npos) << l.out;
    run_result s = vktest::run({"llvm-readelf", "-S", r.program});
    EXPECT_EQ(s.out.find("text-segment"), std::string::npos) << s.out;
    if (vktest::can_run(c.abi())) {
      EXPECT_EQ(r.ran.status, 7) << r.ran.err;
    }
  }
}

}  // namespace
