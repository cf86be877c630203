// The PowerPC32 emulations' command line and scripts: every PowerPC32
// option with its effect, the fatal values, the help block, the script
// choice through the emulation hooks and the script files of elf32ppc.
#include "linker/emul/ppc32_emul.h"

#include <functional>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "linker/emul/ppc64_emul.h"
#include "linker/emul/ppc_scripts.h"
#include "linker/options_test_util.h"

namespace {

// Runs command lines through the option parser with a PowerPC32 emulation selected, then reads the
// global state that the options fill. Options pile up in that state, so a test with several
// command lines resets the option globals, the emulation state and the script engine and selects
// the emulation again before each one. Values that end the program are parsed in a child process.
// The script tests compare the text chosen by the emulation hook with the text built directly for
// a suffix, and check the order of its statements.
class Ppc32Options : public optiontest::Options {
 protected:
  void SetUp() override {
    optiontest::Options::SetUp();
    ppc32_emul_reset_for_tests();
    // Selected last, after both resets, so that the PowerPC32 options are the ones the parser
    // offers.
    emul_select_by_name("elf32ppc_fbsd");
  }
  void TearDown() override {
    // The emulation states are globals that outlive the test object, so they are cleared here for
    // whichever test runs next.
    ppc32_emul_reset_for_tests();
    ppc64_emul_reset_for_tests();
    optiontest::Options::TearDown();
  }
};

// Both names are references into the live global state, not copies, so the checks see what each
// parse and each reset leaves there.
const ppc32_emul_state& st = elf32ppc_fbsd_state;
const ppc32_link_options& params = elf32ppc_fbsd_state.params;

// One command line with the check to run after parsing it; the text names the row when it fails.
struct effect_case {
  std::vector<std::string> args;
  std::function<bool()> holds;
  const char* what;
};

TEST_F(Ppc32Options, EveryOptionTakesEffect) {
  const kam_link_info& li = link_info;
  // Rows that give an option and its opposite check that the later one wins. A plain --plt-align
  // stands for 5, just below the 6 that is refused as invalid. -P and --depaudit fill the same
  // list, joined by a colon in command-line order. The 0x8 expected for -z now is DF_BIND_NOW.
  const effect_case cases[] = {
      {{"--emit-stub-syms"}, [] { return params.emit_stub_syms == 1; }, "stub syms"},
      {{"--emit-stub-syms", "--no-emit-stub-syms"},
       [] { return params.emit_stub_syms == 0; },
       "no stub syms"},
      {{"--no-tls-optimize"}, [] { return st.no_tls_optimize == 1; }, "no tls opt"},
      {{"--no-tls-get-addr-optimize"},
       [] { return params.no_tls_get_addr_opt == 1; },
       "no tga opt"},
      {{"--secure-plt"}, [] { return params.plt_style == PLT_NEW; }, "secure-plt"},
      {{"--secure-plt", "--bss-plt"}, [] { return params.plt_style == PLT_OLD; }, "bss-plt"},
      {{"--plt-align"}, [] { return params.plt_stub_align == 5; }, "plt-align alone"},
      {{"--plt-align=0x3"}, [] { return params.plt_stub_align == 3; }, "plt-align 3"},
      {{"--plt-align=4", "--no-plt-align"},
       [] { return params.plt_stub_align == 0; },
       "no-plt-align"},
      {{"--no-inline-optimize"}, [] { return st.no_inline_optimize == 1; }, "no inline opt"},
      {{"--sdata-got"}, [] { return st.sdata_got == 1; }, "sdata-got"},
      {{"--ppc476-workaround"},
       [] { return params.ppc476_workaround == 1 && params.pagesize == 0; },
       "476"},
      {{"--ppc476-workaround=0"},
       [] { return params.ppc476_workaround == 1 && params.pagesize == 0; },
       "476 page 0"},
      {{"--ppc476-workaround=4096"},
       [] { return params.ppc476_workaround == 1 && params.pagesize == 4096; },
       "476 page 4096"},
      {{"--ppc476-workaround", "--no-ppc476-workaround"},
       [] { return params.ppc476_workaround == 0; },
       "no 476"},
      {{"--no-pic-fixup"}, [] { return params.pic_fixup == -1; }, "no pic fixup"},
      {{"--vle-reloc-fixup"}, [] { return params.vle_reloc_fixup == 1; }, "vle fixup"},
      {{"--traditional-format"},
       [&] {
         // The emulation handles this option itself and still passes it on: the first two fields
         // are its own, the last is set by the generic handler.
         return st.no_tls_optimize == 1 && params.no_tls_get_addr_opt == 1 &&
                li.traditional_format == 1;
       },
       "traditional format, also for the generic handler"},
      {{"--audit=a.so", "-P", "b.so", "--depaudit=c.so"},
       [] {
         return std::string(st.audit_list) == "a.so" &&
                std::string(st.depaudit_list) == "b.so:c.so";
       },
       "audit lists"},
      {{"--hash-style=both"}, [&] { return li.emit_hash && li.emit_gnu_hash; }, "hash style"},
      {{"--rosegment"}, [&] { return li.one_rosegment == 1; }, "rosegment"},
      {{"-z", "now", "-z", "relro"}, [&] { return li.dt_flags == 0x8 && li.relro; }, "-z now"},
  };
  for (const effect_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Repeats the fixture's setup for every row, since an option left over from the row before
    // could satisfy the next check. The emulation is selected after the resets and before the
    // parse.
    optiontest::reset_all();
    ppc32_emul_reset_for_tests();
    lang_engine_setup(false);
    emul_select_by_name("elf32ppc_fbsd");
    link_config.has_shared = true;
    parse(c.args);
    EXPECT_TRUE(c.holds());
  }
}

TEST_F(Ppc32Options, FatalValues) {
  struct fatal_case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each value fails for its own reason: 6144 is 4096 + 2048 and no power of two, 1024 is a power
  // of two but too small, and 2x and 4096k have characters left after the number.
  const fatal_case cases[] = {
      {{"--plt-align=6"}, "vk: invalid --plt-align `6'\n"},
      {{"--plt-align=2x"}, "vk: invalid --plt-align `2x'\n"},
      {{"--ppc476-workaround=6144"}, "vk: invalid pagesize `6144'\n"},
      {{"--ppc476-workaround=1024"}, "vk: invalid pagesize `1024'\n"},
      {{"--ppc476-workaround=4096k"}, "vk: invalid pagesize `4096k'\n"},
      {{"--hash-style=fast"}, "vk: invalid hash style `fast'\n"},
      {{"--compress-debug-sections=lzma"},
       "vk: invalid --compress-debug-sections option: `lzma'\n"},
  };
  for (const fatal_case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // A fatal option ends the process, so it is parsed in a child whose exit status and error
    // output are then compared.
    vktest::child_outcome r = parse_in_child(c.args);
    EXPECT_EQ(r.status, 1);
    // The whole output is compared, so an additional warning would also fail the row.
    EXPECT_EQ(r.err, c.message);
  }
}

TEST_F(Ppc32Options, EachEmulationHasItsOwnState) {
  // Replaces the FreeBSD emulation that SetUp selected; the parse then writes only to the state of
  // the emulation selected now.
  emul_select_by_name("elf32ppc");
  parse({"--bss-plt", "--sdata-got"});
  EXPECT_EQ(elf32ppc_state.params.plt_style, PLT_OLD);
  EXPECT_EQ(elf32ppc_state.sdata_got, 1);
  // 0 is the value left by the reset, so this shows that the options did not reach the other
  // emulation.
  EXPECT_EQ(elf32ppc_fbsd_state.params.plt_style, 0);
  EXPECT_EQ(elf32ppc_fbsd_state.sdata_got, 0);
}

TEST_F(Ppc32Options, StoredParametersFollowTheLink) {
  // Without --emit-stub-syms stubs are labelled for PIC output and
  // --emit-relocs; the ppc476 page size 0 is the common page size.
  parse({"-pie", "--ppc476-workaround=0", "-z", "common-page-size=0x2000"});
  // The final parameters are worked out in this hook and not while parsing; until it runs,
  // pagesize still holds the 0 from the command line.
  emul_call_make_output_statements();
  EXPECT_EQ(params.emit_stub_syms, 1);
  EXPECT_EQ(params.pagesize, 0x2000u);
  // The page size is also kept as a power of two: 0x2000 is 8192, or 2 to the 13th.
  EXPECT_EQ(params.pagesize_p2, 13u);
  // The derived values from the first half sit in globals, so everything is reset before the
  // second command line.
  ppc32_emul_reset_for_tests();
  optiontest::reset_all();
  lang_engine_setup(false);
  emul_select_by_name("elf32ppc_fbsd");
  parse({"--ppc476-workaround=4096"});
  emul_call_make_output_statements();
  // This link is neither PIC nor run with --emit-relocs, so the stubs stay unlabelled.
  EXPECT_EQ(params.emit_stub_syms, 0);
  EXPECT_EQ(params.pagesize_p2, 12u);
}

TEST_F(Ppc32Options, HelpBlock) {
  // The complete text is compared, so a change to the wording, the order or the column spacing
  // shows up here.
  std::string h = linkertest::capture([](FILE* f) { elf32ppc_fbsd_describe_options(f); });
  EXPECT_EQ(h,
            "  -z dynamic-undefined-weak   Make undefined weak symbols dynamic\n"
            "  -z nodynamic-undefined-weak Do not make undefined weak symbols dynamic\n"
            "  --emit-stub-syms            Label linker stubs with a symbol\n"
            "  --no-emit-stub-syms         Don't label linker stubs with a symbol\n"
            "  --no-tls-optimize           Don't try to optimize TLS accesses\n"
            "  --no-tls-get-addr-optimize  Don't use a special __tls_get_addr call\n"
            "  --secure-plt                Use new-style PLT if possible\n"
            "  --bss-plt                   Force old-style BSS PLT\n"
            "  --plt-align                 Align PLT call stubs to fit cache lines\n"
            "  --no-plt-align              Dont't align individual PLT call stubs\n"
            "  --no-inline-optimize        Don't convert inline PLT to direct calls\n"
            "  --sdata-got                 Force GOT location just before .sdata\n"
            "  --ppc476-workaround [=pagesize]\n"
            "                              Avoid a cache bug on ppc476\n"
            "  --no-ppc476-workaround      Disable workaround\n"
            "  --no-pic-fixup              Don't edit non-pic to pic\n"
            "  --vle-reloc-fixup           Correct old object file 16A/16D relocation\n");
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(Ppc32Options, ScriptsThroughTheEmulationHooks) {
  struct script_case {
    std::vector<std::string> args;
    const char* suffix;
    const char* comment;
  };
  // The suffix spells out the link mode. After the x, d is -pie and s is -shared; c is combreloc,
  // w stands for combreloc with relro and now, e is separate-code, and a final r is --rosegment,
  // while r directly after the x is -r. The empty command line gives xc because combreloc is on by
  // default.
  const script_case cases[] = {
      {{}, "xc", "/* Script for -z combreloc */\n"},
      {{"-z", "nocombreloc"}, "x", "/* Default linker script, for normal executables */\n"},
      {{"-r"}, "xr", "/* Script for -r */\n"},
      {{"-Ur"}, "xu", "/* Script for -Ur */\n"},
      {{"-N"}, "xbn", "/* Script for -N */\n"},
      {{"-pie", "-z", "separate-code", "-z", "now"},
       "xdwe",
       "/* Script for -pie -z combreloc -z separate-code -z relro -z now */\n"},
      {{"-shared", "-z", "separate-code", "--rosegment"},
       "xscer",
       "/* Script for -shared -z combreloc -z separate-code --rosegment */\n"},
  };
  for (const script_case& c : cases) {
    SCOPED_TRACE(c.suffix);
    optiontest::reset_all();
    ppc32_emul_reset_for_tests();
    lang_engine_setup(false);
    emul_select_by_name("elf32ppc_fbsd");
    link_config.has_shared = true;
    parse(c.args);
    // Starts at a value the hook should not return, so a hook that left it alone would fail the
    // check for 0. Zero means that the returned string is the script text and not a file name.
    int is_file = -1;
    const std::string fbsd = emul_call_builtin_script(&is_file);
    EXPECT_EQ(is_file, 0);
    EXPECT_EQ(fbsd, ppc_script_builtin_text(ppc32_fbsd_script_params, c.suffix));
    // A search limited to position 0 tests that the script begins with this comment.
    EXPECT_EQ(fbsd.rfind(c.comment, 0), 0u) << fbsd.substr(0, 80);
    // Switched without parsing again: the choice of script follows the link settings already made,
    // so both emulations must pick the same variant.
    emul_select_by_name("elf32ppc");
    // Edited by the loop below until its format names match. The searched text is 15 characters
    // with both quotes; a replaced name has -freebsd before its closing quote, so it is not found
    // again and the loop ends.
    std::string plain = emul_call_builtin_script(&is_file);
    EXPECT_EQ(is_file, 0);
    // The texts differ only in the three output format names.
    for (size_t at; (at = plain.find("\"elf32-powerpc\"")) != std::string::npos;)
      plain.replace(at, 15, "\"elf32-powerpc-freebsd\"");
    EXPECT_EQ(plain, fbsd);
  }
}

TEST(Ppc32Scripts, LayoutOfTheDataSegment) {
  // x is the plain executable, xw adds -z now, xs is a shared library and xr is -r output.
  const std::string x = ppc_script_builtin_text(ppc32_fbsd_script_params, "x");
  const std::string xw = ppc_script_builtin_text(ppc32_fbsd_script_params, "xw");
  const std::string xs = ppc_script_builtin_text(ppc32_fbsd_script_params, "xs");
  const std::string xr = ppc_script_builtin_text(ppc32_fbsd_script_params, "xr");
  EXPECT_TRUE(
      has(x, "PROVIDE (__executable_start = SEGMENT_START(\"text-segment\", 0x01800000));"));
  EXPECT_TRUE(has(x, "PROVIDE (__stack = 0); PROVIDE (___stack = 0);\n"));
  // The stack symbols belong to executables only.
  EXPECT_FALSE(has(xs, "__stack"));
  EXPECT_TRUE(has(x,
                  "SEARCH_DIR(\"=/usr/local/powerpc-unknown-freebsd15.1/lib32\"); "
                  "SEARCH_DIR(\"=/lib32\");"));
  // Two .got and two .plt statements; without -z now the first .plt sits
  // after the relro end, with it before.
  auto order = [](const std::string& t, std::vector<std::string> parts) {
    // Each search begins where the previous match ended, so a part listed twice must occur twice.
    // The result is the first part that is missing or out of order, or an empty string when all
    // are found, so a failed comparison names the culprit.
    size_t from = 0;
    for (const std::string& p : parts) {
      const size_t at = t.find(p, from);
      if (at == std::string::npos) return p;
      from = at + p.size();
    }
    return std::string();
  };
  const std::string got = "  .got : SPECIAL { *(.got) }\n";
  const std::string plt = "  .plt : SPECIAL { *(.plt) }\n";
  const std::string relro = "DATA_SEGMENT_RELRO_END (0, .);";
  // The first .got lies before the relro end and the second after .data1; the first .plt follows
  // the relro end, and the second comes after __sbss_start.
  EXPECT_EQ(order(x, {".got2", ".dynamic", ".branch_lt", got, relro, plt, ".data :", ".data1", got,
                      ".sdata", "__bss_start", "__sbss_start", plt, ".iplt", ".bss :", "__end = .;",
                      "_end = .;", "DATA_SEGMENT_END"}),
            "");
  // With -z now only the first .plt moves in front of the relro end; the second keeps its place
  // after .sdata.
  EXPECT_EQ(order(xw, {got, plt, relro, ".data :", got, ".sdata", plt, ".iplt"}), "");
  // Output sections of -r start at 0. The last part is searched for after the .plt statement, so
  // it can only match a second .got.
  EXPECT_EQ(order(xr, {"/* Script for -r */", ".got 0 : SPECIAL { *(.got) }",
                       ".plt 0 : SPECIAL { *(.plt) }", ".got 0 : SPECIAL"}),
            "");
  // A shared library keeps its small read-only data with .sdata/.sbss.
  EXPECT_TRUE(has(xs, "*(.sdata .sdata.* .gnu.linkonce.s.*) *(.sdata2"));
  // The leading newline and two spaces match only the start of an output section, not the .sdata2
  // input pattern expected above.
  EXPECT_FALSE(has(xs, "\n  .sdata2 :"));
  EXPECT_TRUE(has(x, "\n  .sdata2 :"));
  // A shared library only provides _end when something refers to it, where the executable script
  // assigns it outright.
  EXPECT_TRUE(has(xs, "PROVIDE (_end = .);"));
  EXPECT_FALSE(has(xs, ".interp"));
}

TEST(Ppc32Scripts, ScriptFilesOfElf32ppcAreTheBuiltinTexts) {
  // The suffix list ends with a null pointer, so a suffix added to it is checked here without
  // further changes.
  for (const char* const* s = ppc_script_suffixes; *s != nullptr; ++s) {
    SCOPED_TRACE(*s);
    // The files are read from the build directory, so they must have been generated before this
    // test runs.
    const std::string path = std::string(VK_BINARY_DIR) + "/vkscripts/elf32ppc." + *s;
    EXPECT_EQ(vktest::read_file(path), ppc_script_builtin_text(ppc32_script_params, *s));
  }
}

}  // namespace
