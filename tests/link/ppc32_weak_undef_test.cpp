// Undefined weak symbols in 32-bit position-independent outputs: a symbol
// that stays out of .dynsym is 0 wherever the output is loaded, so its GOT
// entry and the data words holding its address get no relocation (a
// RELATIVE one would turn the null pointer into the load address); one
// that is a dynamic symbol is the loader's to find, through a record that
// names it.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

const char kSource[] = R"(extern int w __attribute__((weak));
int* const wp = &w;
int* get(void) { return &w; }
int start(void) { return wp == 0 && get() == 0 ? 42 : 1; }
)";

// "TYPE SYMBOL" per dynamic relocation.
std::vector<std::string> dynamic_relocs(const std::string& file) {
  std::vector<std::string> out;
  std::istringstream in(vktest::run({"llvm-readelf", "-r", file}).out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string off, info, type, value, name;
    if (!(f >> off >> info >> type) || type.rfind("R_PPC_", 0) != 0) continue;
    f >> value >> name;
    out.push_back(type + " " + name);
  }
  return out;
}

TEST(Ppc32WeakUndefined, StaysNullOrIsTheLoaders) {
  const vktest::target_abi& abi = vktest::abi_ppc32();
  struct expectation {
    const char* model;
    const char* kind;
    std::vector<std::string> relocs;
  };
  const expectation cases[] = {
      // Small-model GOT entry and a .data.rel.ro word (which the input also
      // names: the linker's own .data.rel.ro is made beside it).
      {"-fpic", "-pie", {}},
      {"-fpic", "-shared", {"R_PPC_ADDR32 w", "R_PPC_GLOB_DAT w", "R_PPC_JMP_SLOT get"}},
      // Large model: words in .got2.
      {"-fPIC", "-pie", {}},
      {"-fPIC", "-shared", {"R_PPC_ADDR32 w", "R_PPC_ADDR32 w", "R_PPC_JMP_SLOT get"}},
  };
  for (const expectation& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.kind);
    vktest::scratch_dir dir;
    const std::string src = dir.file("w.c"), obj = dir.file("w.o"), out = dir.file("out");
    vktest::write_file(src, kSource);
    ASSERT_EQ(vktest::cc(abi, src, obj, {c.model}).status, 0);
    std::vector<std::string> args = {c.kind, obj, "-o", out};
    if (std::string(c.kind) == "-pie") args.insert(args.begin(), {"-e", "start"});
    vktest::run_result l = vktest::link(abi, args);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(dynamic_relocs(out), c.relocs);
  }
}

}  // namespace
