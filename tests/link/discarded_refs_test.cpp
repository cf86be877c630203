// References that a link must not let through silently: a relocation whose
// symbol lies in a COMDAT copy the link discarded (reported from code and
// data, moved to the kept copy in debugging sections), and a symbol the
// program keeps to itself that a shared library needs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;

// Both objects define the group foo; the second one's copy is discarded
// while its .text, .data and .debug_info still refer to its own copy
// through a local label.
const char kKept[] = R"(  .section .text.foo,"axG",@progbits,foo,comdat
  .globl foo
  .type foo,@function
foo:
lfoo:
  li 3, 1
  blr
  .text
  .globl _start
_start:
  bl foo
  nop
  li 0, 1
  sc
)";

const char kDiscardedHead[] = R"(  .section .text.foo,"axG",@progbits,foo,comdat
  .globl foo
  .type foo,@function
foo:
lfoo:
  li 3, 1
  blr
)";

const char kFromCode[] = R"(  .text
  .globl g
g:
  bl lfoo
  nop
  blr
  .data
  .quad lfoo
  .section .debug_info,"",@progbits
  .quad lfoo
)";

const char kFromDebug[] = R"(  .section .debug_info,"",@progbits
  .quad lfoo
)";

std::string section_words(const std::string& prog, const char* section) {
  run_result r = vktest::run({"llvm-objdump", "-s", "-j", section, prog});
  return r.out;
}

// The address of the local lfoo in PROG, as 16 hexadecimal digits.
std::string lfoo_address(const std::string& prog) {
  run_result nm = vktest::run({"llvm-nm", prog});
  const size_t at = nm.out.find(" t lfoo\n");
  return at == std::string::npos || at < 16 ? std::string() : nm.out.substr(at - 16, 16);
}

TEST(DiscardedRefs, CodeAndDataReportedDebugMovedToKeptCopy) {
  vktest::scratch_dir dir;
  const std::string triple = vktest::abi_ppc64().triple;
  const std::string a = dir.file("a.o");
  const std::string b = dir.file("b.o");
  const std::string d = dir.file("d.o");
  ASSERT_EQ(vktest::assemble(triple, kKept, a).status, 0);
  ASSERT_EQ(vktest::assemble(triple, std::string(kDiscardedHead) + kFromCode, b).status, 0);
  ASSERT_EQ(vktest::assemble(triple, std::string(kDiscardedHead) + kFromDebug, d).status, 0);

  // From code: reported (once per symbol: the first report moves the
  // symbol to the kept copy), status 1, no output.
  const std::string out = dir.file("out");
  run_result l = vktest::vk({"-static", a, b, "-o", out});
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.err, "`.text.foo' referenced in section `.text' of " + b +
                       ": defined in discarded section `.text.foo[foo]' of " + b + "\n");
  EXPECT_TRUE(vktest::absent(out));

  // Forced through: every reference reaches the kept copy and no linkage
  // stub is made for the discarded one.
  l = vktest::vk({"-static", "--noinhibit-exec", a, b, "-o", out});
  ASSERT_EQ(l.status, 0) << l.err;
  const std::string lfoo = lfoo_address(out);
  ASSERT_EQ(lfoo.size(), 16u);
  run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out});
  EXPECT_EQ(dis.out.find("plt_branch"), std::string::npos) << dis.out;
  EXPECT_EQ(dis.out.find("long_branch"), std::string::npos) << dis.out;
  const size_t g = dis.out.find("<g>:\n");
  ASSERT_NE(g, std::string::npos) << dis.out;
  EXPECT_NE(dis.out.find("bl 0x" + lfoo.substr(lfoo.find_first_not_of('0')) + " <lfoo>", g),
            std::string::npos)
      << dis.out;
  const std::string word = lfoo.substr(8, 8);
  EXPECT_NE(section_words(out, ".data").find(" 00000000 " + word), std::string::npos)
      << section_words(out, ".data");
  EXPECT_NE(section_words(out, ".debug_info").find(" 00000000 " + word), std::string::npos)
      << section_words(out, ".debug_info");

  // From debugging information only: silently moved.
  l = vktest::vk({"-static", a, d, "-o", out});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  const std::string kept = lfoo_address(out);
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_NE(section_words(out, ".debug_info").find(" 00000000 " + kept.substr(8, 8)),
            std::string::npos)
      << section_words(out, ".debug_info");
}

// Sections a script discards: a reference to a global defined in one of a
// later input, and to a local label in one of the same input, are reported
// as those into a discarded COMDAT copy are.  The global's is found too
// when a merged section (whose globals the link moves first) is linked.
TEST(DiscardedRefs, ScriptDiscardedSectionsReported) {
  vktest::scratch_dir dir;
  const std::string triple = vktest::abi_ppc64().triple;
  const std::string script = dir.file("discard.lds");
  vktest::write_file(script, "SECTIONS { .text : { *(.text) } /DISCARD/ : { *(.text.gone) } }\n");
  const std::string user = dir.file("user.o");
  const std::string merged_user = dir.file("merged-user.o");
  const std::string def = dir.file("def.o");
  const std::string self = dir.file("self.o");
  const std::string user_code = "  .text\n  .globl _start\n_start:\n  bl gone\n  nop\n";
  ASSERT_EQ(vktest::assemble(triple, user_code, user).status, 0);
  ASSERT_EQ(vktest::assemble(triple,
                             user_code +
                                 "  .section .rodata.str1.1,\"aMS\",@progbits,1\n"
                                 "  .globl msg\nmsg:\n  .asciz \"gone\"\n",
                             merged_user)
                .status,
            0);
  ASSERT_EQ(vktest::assemble(triple,
                             "  .section .text.gone,\"ax\",@progbits\n  .globl gone\ngone:\n"
                             "  blr\n",
                             def)
                .status,
            0);
  ASSERT_EQ(vktest::assemble(triple,
                             "  .text\n  .globl _start\n_start:\n  bl lgone\n  nop\n"
                             "  .section .text.gone,\"ax\",@progbits\nlgone:\n  blr\n",
                             self)
                .status,
            0);
  const std::string out = dir.file("out");
  for (const std::string& from : {user, merged_user}) {
    run_result l = vktest::vk({"-static", "-T", script, from, def, "-o", out});
    EXPECT_EQ(l.status, 1) << from;
    EXPECT_EQ(l.err, "`gone' referenced in section `.text' of " + from +
                         ": defined in discarded section `.text.gone' of " + def + "\n");
    EXPECT_TRUE(vktest::absent(out));
  }
  run_result l = vktest::vk({"-static", "-T", script, self, "-o", out});
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.err, "`.text.gone' referenced in section `.text' of " + self +
                       ": defined in discarded section `.text.gone' of " + self + "\n");
  EXPECT_TRUE(vktest::absent(out));
}

// A relocatable link whose garbage collection removes a function that
// debugging information refers to: the reference goes (its field is left
// zero) and the other relocations of the section stay, in both classes.
TEST(DiscardedRefs, RelocatableDebugReferenceToCollectedFunctionGoes) {
  auto source = [](const std::string& word) {
    return "  .section .text.foo,\"ax\",@progbits\n"
           "  .globl foo\n"
           "foo:\n"
           "  blr\n"
           "  .section .debug_info,\"\",@progbits\n"
           "  " + word + " 0x11111111\n"
           "  " + word + " foo\n"
           "  " + word + " _start\n"
           "  .text\n"
           "  .globl _start\n"
           "_start:\n"
           "  blr\n";
  };
  vktest::scratch_dir dir;
  for (const bool elf64 : {true, false}) {
    const std::string triple = elf64 ? vktest::abi_ppc64().triple : "powerpc-unknown-freebsd15.1";
    const std::string in = dir.file("in.o"), out = dir.file("out.o");
    ASSERT_EQ(vktest::assemble(triple, source(elf64 ? ".quad" : ".long"), in).status, 0);
    std::vector<std::string> args = {"-r", "--gc-sections", "-e", "_start", "-o", out, in};
    if (!elf64) args.insert(args.begin(), {"-m", "elf32ppc_fbsd"});
    const run_result l = vktest::vk(args);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    const run_result r = vktest::run({"llvm-readelf", "-r", out});
    const std::string type = elf64 ? "R_PPC64_ADDR64" : "R_PPC_ADDR32";
    EXPECT_NE(r.out.find("contains 1 entries"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(type), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("_start + 0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("foo"), std::string::npos) << r.out;
    // The words: the marker, the emptied reference, the kept one's field.
    const std::string words = section_words(out, ".debug_info");
    const std::string expected =
        elf64 ? " 00000000 11111111 00000000 00000000" : " 11111111 00000000 00000000";
    EXPECT_NE(words.find(expected), std::string::npos) << words;
  }
}

// A program that keeps foo to itself while a shared library calls it.
TEST(DsoReferences, LocalSymbolOfTheProgram) {
  vktest::scratch_dir dir;
  const vktest::target_abi& abi = vktest::abi_ppc64le();
  const std::string lib_o = dir.file("lib.o");
  ASSERT_EQ(vktest::assemble(abi.triple, R"(  .text
  .globl g
  .type g,@function
g:
  bl foo
  nop
  blr
)", lib_o).status, 0);
  const std::string lib = dir.file("lib.so");
  run_result l = vktest::link(abi, {"-shared", lib_o, "-o", lib});
  ASSERT_EQ(l.status, 0) << l.err;
  const std::string script = dir.file("local.ver");
  vktest::write_file(script, "{ local: *; };\n");
  struct case_ {
    const char* name;
    const char* visibility;  // directive, or empty
    std::vector<std::string> flags;
    const char* kind;
  };
  const case_ cases[] = {
      {"hidden", "  .hidden foo\n", {}, "hidden"},
      {"internal", "  .internal foo\n", {}, "internal"},
      {"version script", "", {"--version-script", script}, "local"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prog_o = dir.file(std::string(c.name) + ".o");
    ASSERT_EQ(vktest::assemble(abi.triple, std::string("  .text\n  .globl foo\n") + c.visibility +
                                               R"(  .type foo,@function
foo:
  blr
  .globl _start
_start:
  bl g
  nop
  li 0, 1
  sc
)",
                               prog_o)
                  .status,
              0);
    const std::string out = dir.file("prog");
    std::vector<std::string> args = c.flags;
    for (const std::string& s : {prog_o, lib, std::string("-o"), out}) args.push_back(s);
    l = vktest::link(abi, args);
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(l.err, vktest::vk_path() + ": " + out + ": " + c.kind + " symbol `foo' in " + prog_o +
                         " is referenced by DSO\n" + vktest::vk_path() +
                         ": final link failed: bad value\n");
    EXPECT_TRUE(vktest::absent(out));
  }
  // Exported, the same link succeeds.
  const std::string prog_o = dir.file("plain.o");
  ASSERT_EQ(vktest::assemble(abi.triple, R"(  .text
  .globl foo
  .type foo,@function
foo:
  blr
  .globl _start
_start:
  bl g
  nop
  li 0, 1
  sc
)", prog_o).status, 0);
  l = vktest::link(abi, {prog_o, lib, "-o", dir.file("prog")});
  EXPECT_EQ(l.status, 0) << l.err;
}

}  // namespace
