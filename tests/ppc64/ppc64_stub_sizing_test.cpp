// Stub sizing refuses inputs it cannot read: a relocation number beyond
// the kinds in a code section stops the sizing with "bad value", the link
// fails and leaves no output.
#include <gtest/gtest.h>

#include <string>

#include "common/e2e.h"
#include "common/testutil.h"
#include "ppc64/ppc64_test_util.h"

namespace {

TEST(Ppc64StubSizing, RelocationNumberBeyondTheKindsFails) {
  vktest::scratch_dir dir;
  const vktest::target_abi& abi = vktest::abi_ppc64();
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  const std::string obj = dir.file("main.o");
  ASSERT_TRUE(ppc64test::compile(abi.triple, "int f(int);\nint main(void) { return f(1) + 1; }\n",
                                 obj, {"-O1"}));
  const std::string lib = dir.file("f.o");
  ASSERT_TRUE(ppc64test::compile(abi.triple, "int f(int x) { return x; }\n", lib, {"-O1"}));
  ppc64test::elf64_edit edit(obj);
  unsigned call = 0;  // the call to f (R_PPC64_REL24)
  while (call < 8 && edit.reloc_type(".rela.text", call) != 10) ++call;
  ASSERT_LT(call, 8u);
  edit.set_reloc_type(".rela.text", call, 255);
  const std::string bad = dir.file("bad.o");
  edit.save(bad);
  const std::string out = dir.file("prog");
  vktest::run_result l = vktest::link(abi, {start, bad, lib, "-o", out});
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.err.find(": can not size stub section: bad value\n"), std::string::npos) << l.err;
  EXPECT_TRUE(vktest::absent(out));
}

}  // namespace
