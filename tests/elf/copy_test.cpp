// Copying ELF objects through the library: a clang-made object read and
// written back section by section is accepted by llvm-readelf, keeps its
// relocations and symbols, and links into a program that runs the same.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/testutil.h"
#include "objfile/targets.h"
#include "output_harness.h"

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of TEXT without those that name file offsets.
std::string without_offsets(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find("at offset") == std::string::npos) out += line + "\n";
  return out;
}

struct triple_case {
  const char* triple;
  const char* qemu;
  const kam_format_vector* vec;
};

TEST(ElfCopy, ClangObjectCopiedThroughTheLibraryLinksAndRunsTheSame) {
  const triple_case cases[] = {
      {"powerpc64-unknown-freebsd15.1", "qemu-ppc64", &powerpc_elf64_fbsd_vec},
      {"powerpc64le-unknown-freebsd15.1", "qemu-ppc64le", &powerpc_elf64_le_fbsd_vec},
      {"powerpc-unknown-freebsd15.1", "qemu-ppc", &powerpc_elf32_fbsd_vec},
  };
  for (const char* tool : {"clang", "llvm-readelf", "ld.lld"})
    if (!vktest::have_program(tool)) GTEST_SKIP() << tool << " missing";
  const std::string src = read_text(vktest::fixture("copy_start.c"));
  vktest::scratch_dir dir;
  for (const triple_case& c : cases) {
    SCOPED_TRACE(c.triple);
    const std::string obj = dir.file(std::string(c.triple) + ".o");
    const std::string copy = dir.file(std::string(c.triple) + ".copy.o");
    vktest::run_result cc = vktest::compile_c(c.triple, src, obj, {"-ffreestanding", "-fno-builtin"});
    ASSERT_EQ(cc.status, 0) << cc.err;

    elfout::copy_result r = elfout::copy_object(obj, copy, elfout::raw_reloc_vector(c.vec));
    ASSERT_TRUE(r.ok) << r.error;

    vktest::run_result rd = vktest::run({"llvm-readelf", "-h", "-S", "-s", "-r", "-g", copy});
    EXPECT_EQ(rd.status, 0);
    EXPECT_EQ(rd.err, "");
    EXPECT_EQ(rd.out.find("warning"), std::string::npos) << rd.out;

    // Relocations, symbols and section contents as the original has them.
    for (const std::vector<std::string>& q :
         {std::vector<std::string>{"llvm-readelf", "-r", "--elf-output-style=GNU"},
          std::vector<std::string>{"llvm-nm", "-n"},
          std::vector<std::string>{"llvm-objdump", "-s", "-j", ".text", "-j", ".data", "-j", ".rodata"}}) {
      std::vector<std::string> a = q, b = q;
      a.push_back(obj);
      b.push_back(copy);
      vktest::run_result ra = vktest::run(a), rb = vktest::run(b);
      EXPECT_EQ(ra.status, 0);
      EXPECT_EQ(rb.status, 0) << rb.err;
      std::string oa = without_offsets(ra.out), ob = without_offsets(rb.out);
      // llvm-objdump names the file on its first lines.
      for (std::string* s : {&oa, &ob}) {
        const size_t at = s->find(".o:");
        if (at != std::string::npos) s->erase(0, s->find('\n', at));
      }
      EXPECT_EQ(oa, ob) << q[0];
    }

    const std::string exe_a = obj + ".exe", exe_b = copy + ".exe";
    for (const auto& [in, out] : {std::pair{obj, exe_a}, std::pair{copy, exe_b}}) {
      vktest::run_result ld = vktest::run({"ld.lld", "-static", "-e", "_start", in, "-o", out});
      ASSERT_EQ(ld.status, 0) << ld.err;
      EXPECT_EQ(ld.err, "");
    }
    if (!vktest::have_program(c.qemu)) continue;
    vktest::run_result ra = vktest::run({c.qemu, exe_a});
    vktest::run_result rb = vktest::run({c.qemu, exe_b});
    EXPECT_EQ(ra.status, 42) << ra.err;
    EXPECT_EQ(ra.out, "copied ok\n");
    EXPECT_EQ(rb.status, ra.status) << rb.err;
    EXPECT_EQ(rb.out, ra.out);
  }
}

}  // namespace
