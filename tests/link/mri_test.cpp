// Links driven by MRI scripts (-c): the output equals, byte for byte, the
// same link written as a linker script or on the command line, and a
// program linked from an MRI script runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/e2e.h"

namespace {

// Runs vk on MRI scripts and compares the file it writes with that of an equivalent link, or its
// message with a fixed text. The setup function assembles this source into a.o and hands out the
// paths the tests share. An in_dir then moves the process into the scratch directory, so that
// names such as a.o in a script resolve. It has to be declared after the scratch_dir: locals are
// destroyed in reverse order, so the old working directory is restored while the scratch directory
// object still exists.
const char kAsm[] = R"(  .text
  .globl _start
_start:
  nop
  .section .data,"aw"
  .long 1
  .section .code,"ax"
  .long 2
  .section 5,"ax"
  .long 3
  .section .rodata,"a"
  .long 4
  .bss
  .space 16
)";

// MRI names cannot start with '/': the scripts name files relative to the
// scratch directory, which the links run in.
class in_dir {
 public:
  explicit in_dir(const vktest::scratch_dir& dir) {
    // With a null buffer getcwd allocates the result itself, so the name is copied into saved_
    // before the buffer is freed.
    char* cwd = getcwd(nullptr, 0);
    saved_ = cwd;
    free(cwd);
    EXPECT_EQ(chdir(dir.path().c_str()), 0);
  }
  // The working directory belongs to the whole process; without this step the next test would
  // start in the scratch directory of this one.
  ~in_dir() { EXPECT_EQ(chdir(saved_.c_str()), 0); }
  in_dir(const in_dir&) = delete;
  in_dir& operator=(const in_dir&) = delete;

 private:
  std::string saved_;
};

struct paths {
  // The order of the members matters: setup fills them by position.
  std::string obj, mri, inc, script, empty, out_mri, out_script;
};

paths setup(const vktest::scratch_dir& dir) {
  paths p{dir.file("a.o"),   dir.file("m.mri"),     dir.file("inc.mri"),     dir.file("equiv.ld"),
          dir.file("e.ld"),  dir.file("mri.elf"),   dir.file("script.elf")};
  vktest::run_result r =
      vktest::assemble("powerpc64-unknown-freebsd15.1", kAsm, p.obj);
  EXPECT_EQ(r.status, 0) << r.err;
  // An empty script to pass with -T beside -c, so that the sections are laid out by the MRI
  // commands and not by the default script.
  vktest::write_file(p.empty, "");
  return p;
}

// Every command of the language, in both letter cases, with all three
// comment forms and an INCLUDE.
TEST(MriLink, EveryCommandMatchesTheScript) {
  vktest::scratch_dir dir;
  paths p = setup(dir);
  in_dir here(dir);
  vktest::write_file(p.inc, "alias .text, .code ; by name\nALIGN .data = 16\n");
  // ORDER puts .data ahead of .text in the equivalent script although .text has the lower start
  // address given. ABSOLUTE leaves out .bss, which is why .bss is NOLOAD there. ALIAS .text, 5
  // comes before the INCLUDE that adds .code, hence *(5) before *(.code). A leading $ marks a
  // hexadecimal number, so $1234 is 0x1234, while 5+5 is decimal.
  vktest::write_file(p.mri,
                     "* an MRI script\n"
                     "CHIP 68000\n"
                     "case sym1, sym2\n"
                     "BASE $9000\n"
                     "load a.o\n"
                     "ORDER .data .text\n"
                     "sect .text $1000\n"
                     "SECT .bss, $2000\n"
                     "SECT .rodata = $3000\n"
                     "ABSOLUTE .text, .data, .rodata\n"
                     "ALIAS .text, 5\n"
                     "INCLUDE inc.mri\n"
                     "ALIGNMOD .text, 8\n"
                     "PUBLIC foo = $1234\n"
                     "public bar, 5+5\n"
                     "PUBLIC baz 7\n"
                     "# a hash comment takes its newline with it\n"
                     "EXTERN ext1 ext2, ext3\n"
                     "TRUNCATE 8\n"
                     "START _start\n"
                     "NAME mri.elf\n"
                     "LIST\n"
                     "END\n");
  vktest::write_file(p.script,
                     "INPUT(" + p.obj + ")\n"
                     "foo = 0x1234; bar = 5 + 5; baz = 7;\n"
                     "EXTERN(ext1 ext2 ext3)\n"
                     "ENTRY(_start)\n"
                     "SECTIONS {\n"
                     "  .data . : ALIGN(16) { *(.data) }\n"
                     "  .text 0x1000 : SUBALIGN(8) { *(.text) *(5) *(.code) }\n"
                     "  .bss 0x2000 (NOLOAD) : { *(.bss) }\n"
                     "  .rodata 0x3000 : { *(.rodata) }\n"
                     "}\n");
  // No -o is given: the output name comes from the script's NAME command.
  vktest::run_result m = vktest::vk({"--no-warn-rwx-segments", "-c", p.mri, "-T", "e.ld"});
  ASSERT_EQ(m.status, 0) << m.err;
  vktest::run_result s =
      vktest::vk({"--no-warn-rwx-segments", "-T", "equiv.ld", "-o", "script.elf"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(m.err, s.err);
  EXPECT_EQ(vktest::read_bytes(p.out_mri), vktest::read_bytes(p.out_script));
  vktest::run_result h = vktest::run({"llvm-readelf", "-S", p.out_mri});
  EXPECT_EQ(h.err, "");
  // Equal bytes would not show an address that is wrong in both links, so the $1000 given for
  // .text is checked on its own. The string includes the column spacing of llvm-readelf.
  EXPECT_NE(h.out.find(".text             PROGBITS        0000000000001000"), std::string::npos)
      << h.out;
}

// The same commands on the command line: -o and -e, --defsym, the
// default script.  FORMAT S after --oformat keeps the chosen format.
TEST(MriLink, ImmediateCommandsMatchTheCommandLine) {
  vktest::scratch_dir dir;
  paths p = setup(dir);
  in_dir here(dir);
  vktest::write_file(p.mri, "LOAD a.o\nPUBLIC foo = 16\nSTART _start\nFORMAT S\nNAME mri.elf\n");
  vktest::run_result m = vktest::vk({"--oformat", "elf64-powerpc", "-c", p.mri});
  ASSERT_EQ(m.status, 0) << m.err;
  vktest::run_result s = vktest::vk({"--oformat", "elf64-powerpc", p.obj, "--defsym", "foo=16",
                                     "-e", "_start", "-o", p.out_script});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(vktest::read_bytes(p.out_mri), vktest::read_bytes(p.out_script));
}

TEST(MriLink, ProgramFromAnMriScriptRuns) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  vktest::write_file(dir.file("main.c"),
                     "#include \"vkrt.h\"\nint main(void) { vk_puts(\"mri\\n\"); return 7; }\n");
  ASSERT_EQ(vktest::cc(abi, dir.file("main.c"), dir.file("main.o")).status, 0);
  in_dir here(dir);
  // The relative name start.o relies on start_object leaving its result in the scratch directory
  // under that name.
  vktest::write_file(dir.file("p.mri"), "LOAD start.o\nload main.o\nNAME prog\n");
  vktest::run_result l = vktest::link(abi, {"-c", dir.file("p.mri")});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  // The inputs are the same and in the same order as in the script, which the byte comparison
  // needs.
  vktest::run_result l2 =
      vktest::link(abi, {start, dir.file("main.o"), "-o", dir.file("prog2")});
  ASSERT_EQ(l2.status, 0) << l2.err;
  EXPECT_EQ(vktest::read_bytes(dir.file("prog")), vktest::read_bytes(dir.file("prog2")));
  // The comparison with the command-line link is already done here, so a missing emulator skips no
  // more than the run.
  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  vktest::run_result r = vktest::run_on(abi, dir.file("prog"));
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out, "mri\n");
}

struct failure {
  const char* name;
  // Appended to a valid LOAD line, so the command in this text is what makes the link fail.
  const char* text;
  const char* message;  // after "<vk>: "
};

class MriLinkFails : public testing::TestWithParam<failure> {};

TEST_P(MriLinkFails, StatusOneNoOutput) {
  vktest::scratch_dir dir;
  paths p = setup(dir);
  in_dir here(dir);
  vktest::write_file(p.mri, std::string("LOAD a.o\n") + GetParam().text);
  vktest::run_result m = vktest::vk({"-c", p.mri, "-o", p.out_mri});
  EXPECT_EQ(m.status, 1);
  // The whole of stderr is compared, so a second message would fail the test too.
  EXPECT_EQ(m.err, vktest::vk_path() + ": " + GetParam().message);
  EXPECT_TRUE(vktest::absent(p.out_mri));
}

// SECTION fails where the shorter SECT is a command, and FORMAT s fails where the capital S is
// accepted: the format letter, unlike the command words, depends on its case.
INSTANTIATE_TEST_SUITE_P(
    Errors, MriLinkFails,
    testing::Values(failure{"UnknownWord", "SECTION .text 0\n",
                            "unrecognised keyword in MRI style script 'SECTION'\n"},
                    failure{"LowerCaseFormat", "FORMAT s\n", "unknown format type s\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MriLink, MissingScript) {
  vktest::scratch_dir dir;
  vktest::run_result m = vktest::vk({"-c", dir.file("none.mri")});
  EXPECT_EQ(m.status, 1);
  EXPECT_NE(m.err.find("none.mri"), std::string::npos) << m.err;
}

}  // namespace
