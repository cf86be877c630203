// What happens to the output and the side files: a failed link leaves no
// output behind (an old file of that name included) unless
// --noinhibit-exec keeps it, a non-regular output such as /dev/null is
// never removed, an output that names an input is refused before anything
// is written, and the dependency file lists every input and script with
// make's escapes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "linker/phases.h"

namespace {

// Diagnostics start with the name the linker was invoked by, so the expected messages below are
// built from this path and hold for whatever build directory is configured.
const std::string kVk = std::string(VK_BINARY_DIR) + "/vk";

const char kObject[] =
    ".text\n.globl _start\n_start: .long 1, 2\n.data\n.globl d\nd: .long 3\n";
const char kGood[] = "OUTPUT_FORMAT(\"elf64-little\")\nSECTIONS { .text 0x1000 : { *(.text) } }\n";
// Same layout as kGood plus an assertion on 0, which fails on every link, so a failure comes from
// the script's own check and carries the text "refused".
const char kBad[] =
    "OUTPUT_FORMAT(\"elf64-little\")\nSECTIONS { .text 0x1000 : { *(.text) }\n"
    "  ASSERT(0, \"refused\") }\n";

// Constructed afresh in each test that uses it, so no output survives from one test to another.
// The constructor uses EXPECT because gtest's ASSERT macros return from the function and cannot be
// used in a constructor.
struct fixture {
  vktest::scratch_dir dir;
  fixture() {
    EXPECT_EQ(vktest::assemble("x86_64-linux", kObject, dir.file("a.o")).status, 0);
    vktest::write_file(dir.file("good.ld"), kGood);
    vktest::write_file(dir.file("bad.ld"), kBad);
  }
  // Runs the linker through env -C, which changes directory for the child alone. Relative names
  // then resolve in the scratch directory, and messages and dependency files show them exactly as
  // passed, without a temporary path.
  vktest::run_result link(std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "-C", dir.path(), kVk};
    argv.insert(argv.end(), args.begin(), args.end());
    return vktest::run(argv);
  }
  // lstat does not follow links, so a dangling symbolic link left under the name still counts as
  // existing.
  bool exists(const std::string& name) {
    struct stat st;
    return lstat(dir.file(name).c_str(), &st) == 0;
  }
};

TEST(Outputs, FailedLinkRemovesTheOutputAndAnOldFileOfThatName) {
  fixture f;
  vktest::write_file(f.dir.file("out"), "old contents");
  vktest::run_result r = f.link({"-T", "bad.ld", "a.o", "-o", "out", "--no-warn-rwx-segments"});
  EXPECT_EQ(r.status, 1);
  // The whole of stderr is compared, which is why the link passes --no-warn-rwx-segments: a
  // segment warning would break the match.
  EXPECT_EQ(r.err, kVk + ": refused\n");
  EXPECT_FALSE(f.exists("out"));
  // Under --verbose the deletion is announced.
  r = f.link({"-T", "bad.ld", "a.o", "-o", "out", "--verbose"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("link errors found, deleting executable `out'"), std::string::npos)
      << r.err;
  EXPECT_FALSE(f.exists("out"));
}

TEST(Outputs, NoinhibitExecKeepsAFailedOutput) {
  fixture f;
  vktest::run_result r = f.link({"-T", "bad.ld", "a.o", "-o", "out", "--noinhibit-exec", "--no-warn-rwx-segments"});
  // The assertion message is still printed, but the exit status becomes success.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kVk + ": refused\n");
  ASSERT_TRUE(f.exists("out"));
  // Only stderr is checked: a truncated or malformed header would make the reader complain.
  EXPECT_EQ(vktest::run({"llvm-readelf", "-h", f.dir.file("out")}).err, "");
}

TEST(Outputs, NonRegularOutputIsNeverRemoved) {
  fixture f;
  struct stat before;
  ASSERT_EQ(stat("/dev/null", &before), 0);
  ASSERT_TRUE(S_ISCHR(before.st_mode));
  EXPECT_EQ(f.link({"-T", "good.ld", "a.o", "-o", "/dev/null"}).status, 0);
  EXPECT_EQ(f.link({"-T", "bad.ld", "a.o", "-o", "/dev/null"}).status, 1);
  struct stat after;
  ASSERT_EQ(stat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  // A device that was deleted and replaced by a plain file would fail the type check; one replaced
  // by another device would differ in st_rdev.
  EXPECT_EQ(after.st_rdev, before.st_rdev);
}

TEST(Outputs, OutputNamingAnInputIsRefusedAndTheInputKept) {
  fixture f;
  const std::vector<uint8_t> bytes = vktest::read_bytes(f.dir.file("a.o"));
  vktest::run_result r = f.link({"-T", "good.ld", "a.o", "-o", "a.o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kVk + ": input file 'a.o' is the same as output file\n");
  EXPECT_EQ(vktest::read_bytes(f.dir.file("a.o")), bytes);
  // The same file under another spelling.
  r = f.link({"-T", "good.ld", "a.o", "-o", "./a.o"});
  // Comparing names as text would let this through, since "a.o" and "./a.o" differ; the refusal
  // has to rest on the identity of the file.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(vktest::read_bytes(f.dir.file("a.o")), bytes);
}

TEST(Outputs, OutputNamingASearchedLibraryIsRefusedBeforeItIsReplaced) {
  fixture f;
  ASSERT_EQ(vktest::run({"llvm-ar", "rc", f.dir.file("libfoo.a"), f.dir.file("a.o")}).status, 0);
  const std::vector<uint8_t> bytes = vktest::read_bytes(f.dir.file("libfoo.a"));
  // a.o already defines its symbols and leaves none undefined, so no archive member is needed; the
  // library still counts as an input. The message shows the path built from -L., not the spelling
  // given to -o.
  vktest::run_result r = f.link({"-T", "good.ld", "a.o", "-L.", "-lfoo", "-o", "libfoo.a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kVk + ": input file './libfoo.a' is the same as output file\n");
  EXPECT_EQ(vktest::read_bytes(f.dir.file("libfoo.a")), bytes);
}

TEST(Outputs, MissingInputFailsTheLink) {
  fixture f;
  vktest::run_result r = f.link({"-T", "good.ld", "a.o", "nothere.o", "-o", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kVk + ": cannot find nothere.o: No such file or directory\n");
  EXPECT_FALSE(f.exists("out"));
}

TEST(Outputs, ExitStatusAndNoInputFiles) {
  fixture f;
  EXPECT_EQ(f.link({"-T", "good.ld", "a.o", "-o", "out"}).status, 0);
  EXPECT_TRUE(f.exists("out"));
  vktest::run_result r = f.link({"-o", "none"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kVk + ": no input files\n");
  EXPECT_FALSE(f.exists("none"));
  // Asking for the version is a complete request by itself, so the absence of inputs is no error
  // here.
  r = f.link({"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(Outputs, DependencyFileEscapesNamesForMake) {
  fixture f;
  const std::string odd = "a b$c#d.o";
  vktest::write_bytes(f.dir.file(odd), vktest::read_bytes(f.dir.file("a.o")));
  vktest::run_result r =
      f.link({"-T", "good.ld", odd, "-o", "out", "--dependency-file=deps.d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vktest::read_file(f.dir.file("deps.d")),
            "out: \\\n  good.ld \\\n  a\\ b$$c\\#d.o\n\ngood.ld:\n\na\\ b$$c\\#d.o:\n");
  // A failed link still writes it, and the output is gone.
  r = f.link({"-T", "bad.ld", "a.o", "-o", "out", "--dependency-file=deps.d"});
  EXPECT_EQ(r.status, 1);
  // The second link replaces the file's contents: good.ld and the odd name are gone from it.
  EXPECT_EQ(vktest::read_file(f.dir.file("deps.d")),
            "out: \\\n  bad.ld \\\n  a.o\n\nbad.ld:\n\na.o:\n");
  EXPECT_FALSE(f.exists("out"));
}

TEST(Outputs, ForceExeSuffixCopiesTheOutput) {
  fixture f;
  EXPECT_EQ(f.link({"-T", "good.ld", "a.o", "-o", "prog", "--force-exe-suffix"}).status, 0);
  ASSERT_TRUE(f.exists("prog.exe"));
  EXPECT_EQ(vktest::read_bytes(f.dir.file("prog.exe")), vktest::read_bytes(f.dir.file("prog")));
  // Names that already end in .exe or .dll, in whatever letter case, get no copy: done.EXE must
  // not produce done.EXE.exe.
  for (const char* name : {"done.EXE", "lib.Dll"}) {
    EXPECT_EQ(f.link({"-T", "good.ld", "a.o", "-o", name, "--force-exe-suffix"}).status, 0);
    EXPECT_TRUE(f.exists(name));
    EXPECT_FALSE(f.exists(std::string(name) + ".exe")) << name;
  }
}

TEST(Outputs, MapFileThatCannotBeOpenedIsFatal) {
  fixture f;
  // The script and object link cleanly elsewhere, so the missing map directory is the sole cause
  // of failure.
  vktest::run_result r = f.link({"-T", "good.ld", "a.o", "-o", "out", "-Map", "no/such/dir.map"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kVk + ": cannot open map file no/such/dir.map: No such file or directory\n");
  EXPECT_FALSE(f.exists("out"));
}

TEST(Outputs, DependencyEscapeTable) {
  // Blanks and # take a backslash, $ is doubled, and a newline becomes a backslash and the letter
  // n. A backslash before a blank is itself doubled, so one backslash and a space turn into three
  // backslashes and a space.
  struct {
    const char* name;
    const char* escaped;
  } cases[] = {
      {"plain/name-1.o", "plain/name-1.o"},
      {"a b", "a\\ b"},
      {"tab\there", "tab\\\there"},
      {"x$y", "x$$y"},
      {"h#", "h\\#"},
      {"back\\ slash", "back\\\\\\ slash"},
      {"new\nline", "new\\nline"},
  };
  for (const auto& c : cases) {
    char buffer[64];
    // The returned pointer is compared, not the buffer, because a name without special characters
    // is not copied there.
    EXPECT_STREQ(depfile_escape(c.name, buffer, sizeof buffer), c.escaped) << c.name;
  }
  // A plain name comes back as the same pointer.
  const char* plain = "x.o";
  char buffer[8];
  // EXPECT_EQ on char pointers compares addresses. A caller must therefore keep the name alive as
  // long as the result.
  EXPECT_EQ(depfile_escape(plain, buffer, sizeof buffer), plain);
}

}  // namespace

// Symbols of sections numbered from 0xff00 up keep their sections: the
// 16-bit field says SHN_XINDEX and the extended table holds the number, in
// a relocatable output and in an executable, in both byte orders.
TEST(Outputs, SymbolsOfSectionsPastTheShortIndicesKeepThem) {
  vktest::scratch_dir dir;
  // 0xff00 is 65280, so 65300 sections put the last ones past the short range.
  const unsigned count = 65300;
  std::string text;
  text.reserve(count * 48);
  for (unsigned i = 0; i < count; i++) {
    const std::string n = std::to_string(i);
    text += ".section .t" + n + ",\"a\",@progbits\n.globl s" + n + "\ns" + n + ":\n.byte 1\n";
  }
  for (const bool little : {false, true}) {
    const char* triple =
        little ? "powerpc64le-unknown-freebsd15.1" : "powerpc64-unknown-freebsd15.1";
    SCOPED_TRACE(triple);
    const std::string obj = dir.file("many.o");
    vktest::run_result r = vktest::assemble(triple, text, obj);
    ASSERT_EQ(r.status, 0) << r.err;
    // The sources define no _start, so the executable link gives a numeric entry point.
    for (const std::vector<std::string>& how :
         {std::vector<std::string>{"-r"}, std::vector<std::string>{"-static", "-e", "0"}}) {
      SCOPED_TRACE(how[0]);
      const std::string out = dir.file("out");
      std::vector<std::string> argv = {kVk};
      if (little) argv.push_back("-EL");
      argv.insert(argv.end(), how.begin(), how.end());
      argv.insert(argv.end(), {"-o", out, obj});
      r = vktest::run(argv);
      ASSERT_EQ(r.status, 0) << r.err;
      r = vktest::run({"llvm-readelf", "-S", "-s", out});
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      // The section's number in the header table, then in the symbol's row.
      const size_t at = r.out.find("] .t65299 ");
      ASSERT_NE(at, std::string::npos);
      const size_t open = r.out.rfind('[', at);
      // The number stands between the bracket and the name: "[65301] .t65299" would yield 65301.
      // Going through stoul drops any padding.
      const std::string number = std::to_string(std::stoul(r.out.substr(open + 1, at - open - 1)));
      // The reader resolves SHN_XINDEX through the extended table, so a wrong entry there shows up
      // as another number in this column.
      EXPECT_TRUE(std::regex_search(r.out, std::regex("DEFAULT +" + number + " s65299\n")))
          << number;
    }
  }
}
