// The stack segment of an executable follows its inputs' .note.GNU-stack
// sections: one marked executable makes the stack executable (with the
// warning or error asked for), plain ones leave it not executable, and of
// two notes in one input the first counts.  Read back with llvm-readelf.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

class StackNote : public testing::Test {
 protected:
  void SetUp() override {
    if (!vktest::have_program("llvm-mc") || !vktest::have_program("llvm-readelf"))
      GTEST_SKIP() << "llvm tools not found";
  }
  vktest::scratch_dir dir;
};

// The flags column of PATH's GNU_STACK program header ("RW", "RWE"), or
// "" when it has none.
std::string stack_flags(const std::string& path) {
  auto r = vktest::run({"llvm-readelf", "-l", "--wide", path});
  const size_t at = r.out.find("GNU_STACK");
  if (at == std::string::npos) return "";
  const size_t end = r.out.find('\n', at);
  std::string line = r.out.substr(at, end - at);
  // The flags come before the alignment, the last column.
  const size_t align = line.find_last_of(' ');
  line = line.substr(0, align);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line.substr(line.find_last_of(' ') + 1);
}

struct source {
  const char* name;
  const char* text;
};

// An input with code and a plain note; one whose note, after several other
// sections, is executable; one without a note; one with a plain note and
// then an executable one.
constexpr source kPlain{"plain.o",
                        ".text\n.globl _start\n_start: blr\n"
                        ".section .note.GNU-stack,\"\",@progbits\n"};
constexpr source kExec{"exec.o",
                       ".data\nx: .long 1\n.section .rodata.a,\"a\"\n.long 2\n"
                       ".section .data.b,\"aw\"\n.long 3\n"
                       ".section .note.GNU-stack,\"x\",@progbits\n"};
constexpr source kNone{"none.o", ".data\ny: .long 1\n"};
constexpr source kTwo{"two.o",
                      ".section .note.GNU-stack,\"\",@progbits\n"
                      ".section .note.GNU-stack,\"x\",@progbits,unique,1\n"
                      ".data\nz: .long 3\n"};

TEST_F(StackNote, ExecutableNoteDecidesTheStack) {
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    auto obj = [&](const source& s) {
      const std::string path = dir.file(std::string(abi.name) + "-" + s.name);
      auto a = vktest::assemble(abi.triple, s.text, path);
      EXPECT_EQ(a.status, 0) << a.err;
      return path;
    };
    const std::string plain = obj(kPlain), exec = obj(kExec), none = obj(kNone), two = obj(kTwo);
    const std::string out = dir.file(std::string(abi.name) + "-out");
    const std::string warning = "warning: " + exec +
                                ": requires executable stack (because the .note.GNU-stack "
                                "section is executable)";
    struct want_case {
      const char* what;
      std::vector<std::string> args;
      int status;
      const char* flags;  // of GNU_STACK; NULL when no output may be left
      bool warned;
    } cases[] = {
        {"plain notes", {plain, none}, 0, "RW", false},
        {"executable note", {"--warn-execstack-objects", plain, exec, none}, 0, "RWE", true},
        {"executable note, not warned", {"--no-warn-execstack", plain, exec}, 0, "RWE", false},
        {"first of two notes", {"--warn-execstack-objects", plain, two}, 0, "RW", false},
    };
    for (const want_case& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-o", out});
      auto r = vktest::link(abi, args);
      ASSERT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warned) << r.err;
      EXPECT_EQ(stack_flags(out), c.flags);
    }
    // Made an error: no output is left.
    auto r = vktest::link(abi, {"--warn-execstack-objects", "--error-execstack", plain, exec,
                                "-o", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: " + exec +
                         ": is triggering the generation of an executable stack (because it "
                         "has an executable .note.GNU-stack section)"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(vktest::absent(out));
  }
}

}  // namespace
