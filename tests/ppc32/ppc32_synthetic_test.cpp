// Synthetic symbols of linked PowerPC32 files: a secure-plt program gets
// "name@plt" on each .glink call stub, "__glink" on the branch table and
// "__glink_PLTresolve" on the lazy-resolution code; a bss-plt program's
// .plt entries get the generic PLT symbols.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "ppc32_test_util.h"

namespace {

constexpr const char* kLinux = "powerpc-unknown-linux-gnu";

std::vector<asymbol*> read_symbols(kam* abfd, bool dynamic) {
  const long bytes = dynamic ? abfd->target->dynsym_space_needed(abfd)
                             : abfd->target->symtab_space_needed(abfd);
  if (bytes <= 0) return {};
  std::vector<asymbol*> syms(static_cast<size_t>(bytes) / sizeof(asymbol*) + 1);
  const long n = dynamic ? abfd->target->read_dynamic_symbols(abfd, syms.data())
                         : abfd->target->read_symbols(abfd, syms.data());
  syms.resize(n > 0 ? static_cast<size_t>(n) : 0);
  syms.push_back(nullptr);
  return syms;
}

// The synthetic symbols of ABFD by name: section name and address.
struct made {
  std::map<std::string, std::pair<std::string, kam_vma>> by_name;
  long count = 0;
};
made synthesize(kam* abfd) {
  std::vector<asymbol*> statics = read_symbols(abfd, false);
  std::vector<asymbol*> dynamics = read_symbols(abfd, true);
  asymbol* block = nullptr;
  made m;
  m.count = abfd->target->make_synthetic_symbols(
      abfd, static_cast<long>(statics.size()) - 1, statics.data(),
      static_cast<long>(dynamics.size()) - 1, dynamics.data(), &block);
  for (long i = 0; i < m.count; ++i) {
    EXPECT_TRUE(block[i].flags & KAM_SYM_SYNTHETIC);
    m.by_name[block[i].name] = {block[i].section->name, block[i].section->vma + block[i].value};
  }
  free(block);
  return m;
}

// The targets of the "bl" instructions in FUNCTION of PROGRAM.
std::set<kam_vma> call_targets(const std::string& program, const std::string& function) {
  vktest::run_result r = vktest::run(
      {"llvm-objdump", "-d", "--no-show-raw-insn", "--disassemble-symbols=" + function, program});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<kam_vma> targets;
  for (size_t at = r.out.find("\tbl 0x"); at != std::string::npos;
       at = r.out.find("\tbl 0x", at + 1))
    targets.insert(std::stoull(r.out.substr(at + 6), nullptr, 16));
  return targets;
}

TEST(Ppc32Synthetic, GlinkStubsAndPltEntriesAreNamed) {
  if (!vktest::have_program("clang") || !vktest::have_program("llvm-objdump"))
    GTEST_SKIP() << "clang or llvm-objdump not found";
  vktest::scratch_dir dir;
  ASSERT_TRUE(ppc32test::compile(kLinux, "int lib_add(int a, int b) { return a + b; }\n"
                                         "int lib_sub(int a, int b) { return a - b; }\n",
                                 dir.file("lib.o"), {"-fPIC", "-msecure-plt"}));
  ASSERT_TRUE(ppc32test::compile(kLinux,
                                 "int lib_add(int, int); int lib_sub(int, int);\n"
                                 "int main(void) { return lib_add(1, 2) + lib_sub(5, 3); }\n",
                                 dir.file("main.o"), {"-fno-pic", "-O1"}));
  const std::string lib = dir.file("libs.so");
  vktest::run_result l =
      vktest::vk({"-m", "elf32ppc", "-shared", dir.file("lib.o"), "-o", lib});
  ASSERT_EQ(l.status, 0) << l.err;

  struct plt_case {
    const char* flag;
    bool secure;
  };
  for (const plt_case& c : {plt_case{"--secure-plt", true}, plt_case{"--bss-plt", false}}) {
    SCOPED_TRACE(c.flag);
    const std::string prog = dir.file(c.secure ? "secure" : "bss");
    l = vktest::vk({"-m", "elf32ppc", c.flag, "-e", "main", dir.file("main.o"), lib, "-o", prog});
    ASSERT_EQ(l.status, 0) << l.err;
    ppc32test::opened o(prog);
    ASSERT_TRUE(o.recognised);
    const made m = synthesize(o.abfd);
    // main's calls go to the two stubs (or bss-plt slots).
    ASSERT_TRUE(m.by_name.count("lib_add@plt")) << m.count;
    ASSERT_TRUE(m.by_name.count("lib_sub@plt"));
    const kam_vma add = m.by_name.at("lib_add@plt").second;
    const kam_vma sub = m.by_name.at("lib_sub@plt").second;
    EXPECT_EQ(call_targets(prog, "main"), (std::set<kam_vma>{add, sub}));
    if (c.secure) {
      EXPECT_EQ(m.count, 4);
      ASSERT_TRUE(m.by_name.count("__glink"));
      ASSERT_TRUE(m.by_name.count("__glink_PLTresolve"));
      // Two 16-byte stubs, then the branch table (two words and the
      // padding to 16 bytes), then the 64-byte lazy-resolution block.
      const kam_vma glink = m.by_name.at("__glink").second;
      EXPECT_EQ((std::set<kam_vma>{add, sub}), (std::set<kam_vma>{glink - 32, glink - 16}));
      EXPECT_EQ(m.by_name.at("__glink_PLTresolve").second, glink + 16);
    } else {
      EXPECT_EQ(m.count, 2);
      EXPECT_EQ(m.by_name.at("lib_add@plt").first, ".plt");
    }
  }
}

}  // namespace
