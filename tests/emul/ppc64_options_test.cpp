// The PowerPC64 emulations' command line: every long option, -P and -z
// keyword with its effect, the fatal values, the help block, the
// version-pattern twins and the script choice through the emulation hooks.
#include <functional>
#include <string>
#include <vector>

#include "linker/emul/ppc64_emul.h"
#include "linker/emul/ppc_scripts.h"
#include "linker/lang_version.h"
#include "linker/load_inputs.h"
#include "linker/options_test_util.h"
#include "objfile/genlink.h"

namespace {

// Brackets each test with a reset of the emulation state, inside the generic option fixture's own
// setup and teardown. Without it a value set by one command line, such as --plt-align, would still
// be there for the next test.
class Ppc64Options : public optiontest::Options {
 protected:
  void SetUp() override {
    optiontest::Options::SetUp();
    ppc64_emul_reset_for_tests();
  }
  void TearDown() override {
    ppc64_emul_reset_for_tests();
    optiontest::Options::TearDown();
  }
};

// Both names refer to the live fbsd state, so checks made after a parse see its effect. Being at
// namespace scope, they can be used in lambdas that capture nothing.
const ppc64_emul_state& st = elf64ppc_fbsd_state;
const ppc64_link_options& params = elf64ppc_fbsd_state.params;

// One command line and the condition that must hold once it has been parsed. The condition is a
// function because it has to be evaluated after the parse, not when the table is built; what names
// the row when a check fails.
struct effect_case {
  std::vector<std::string> args;
  std::function<bool()> holds;
  const char* what;
};

// Where a row gives an option and its opposite, the later one must win. In the -z rows, now sets
// DF_BIND_NOW (0x8) in DT_FLAGS and DF_1_NOW (0x1) in DT_FLAGS_1, nodelete adds DF_1_NODELETE
// (0x8), and a later lazy takes back both bits of now.
TEST_F(Ppc64Options, EveryOptionAndKeywordTakesEffect) {
  const kam_link_info& li = link_info;
  // Some expected values are derived. The third --audit value repeats the first and is dropped,
  // and the rest are joined with a colon. Percent codes in the package metadata are decoded, so
  // %7B%22a%22%3A1%7D becomes {"a":1}. Numbers follow the C prefixes: 0x100 is 256, and -010 is
  // octal and gives -8. The power10 words are matched without regard to case.
  const effect_case cases[] = {
      {{"--audit=a.so", "--audit", "b.so", "--audit=a.so"},
       [] { return std::string(st.audit_list) == "a.so:b.so"; }, "audit list without duplicates"},
      {{"-P", "x.so", "--depaudit=y.so", "-Px.so"},
       [] { return std::string(st.depaudit_list) == "x.so:y.so"; }, "depaudit list"},
      {{"-Bgroup"},
       [&] {
         // Bit 0x4 is DF_1_GROUP. The option must also make unresolved symbols reported for both
         // objects and shared libraries.
         return (li.dt_flags_1 & 0x4) != 0 && li.unresolved_in_objects == kam_unresolved_report &&
                li.unresolved_in_shared_libs == kam_unresolved_report;
       },
       "-Bgroup"},
      {{"--build-id"}, [] { return std::string(vkelf_build_id_style) == "sha1"; }, "build-id"},
      {{"--build-id=md5", "--build-id=0x12"},
       [] { return std::string(vkelf_build_id_style) == "0x12"; }, "build-id style"},
      {{"--build-id=md5", "--build-id=none"}, [] { return vkelf_build_id_style == nullptr; },
       "build-id none"},
      {{"--package-metadata=%7B%22a%22%3A1%7D"},
       [] { return std::string(vkelf_package_metadata) == "{\"a\":1}"; }, "package metadata"},
      {{"--package-metadata=x", "--package-metadata="},
       [] { return vkelf_package_metadata == nullptr; }, "empty package metadata"},
      {{"--compress-debug-sections=zstd"}, [] { return link_config.compress_debug == 8; },
       "compress zstd"},
      {{"--rosegment"}, [&] { return li.one_rosegment == 1; }, "rosegment"},
      {{"--rosegment", "--no-rosegment"}, [&] { return li.one_rosegment == 0; }, "no-rosegment"},
      {{"--enable-new-dtags", "--disable-new-dtags"}, [&] { return li.new_dtags == 0; },
       "disable-new-dtags"},
      {{"--enable-new-dtags"}, [&] { return li.new_dtags == 1; }, "enable-new-dtags"},
      {{"--eh-frame-hdr"}, [&] { return li.eh_frame_hdr_kind == 1; }, "eh-frame-hdr"},
      {{"--eh-frame-hdr", "--no-eh-frame-hdr"}, [&] { return li.eh_frame_hdr_kind == 0; },
       "no-eh-frame-hdr"},
      {{"--exclude-libs=liba.a,libb.a:libc.a"},
       [] {
         // The list is split at commas and at colons, so liba.a,libb.a:libc.a gives three entries.
         // Only their number is checked, not their order.
         int n = 0;
         for (lang_name_list* l = lang_excluded_libs; l != nullptr; l = l->next) ++n;
         return n == 3;
       },
       "exclude-libs"},
      {{"--hash-style=sysv"}, [&] { return li.emit_hash == 1 && li.emit_gnu_hash == 0; }, "sysv"},
      {{"--hash-style=zunt"}, [&] { return li.emit_hash == 0 && li.emit_gnu_hash == 1; }, "zunt"},
      {{"--hash-style=both"}, [&] { return li.emit_hash == 1 && li.emit_gnu_hash == 1; }, "both"},
      {{"--no-vk-generated-unwind-info"}, [&] { return li.no_generated_unwind_info == 1; },
       "no unwind"},
      {{"--no-vk-generated-unwind-info", "--vk-generated-unwind-info"},
       [&] { return li.no_generated_unwind_info == 0; }, "unwind"},
      {{"--stub-group-size=0x100"}, [] { return params.stub_group_size == 0x100; }, "stubs hex"},
      {{"--stub-group-size=-010"}, [] { return params.stub_group_size == -8; }, "stubs octal"},
      {{"--no-plt-static-chain"}, [] { return params.plt_static_chain == 0; }, "no static chain"},
      {{"--no-plt-static-chain", "--plt-static-chain"}, [] { return params.plt_static_chain == 1; },
       "static chain"},
      {{"--plt-thread-safe"}, [] { return params.plt_thread_safe == 1; }, "thread safe"},
      {{"--no-plt-thread-safe"}, [] { return params.plt_thread_safe == 0; }, "no thread safe"},
      {{"--plt-align=-7"}, [] { return params.plt_align == -7; }, "plt-align -7"},
      {{"--plt-align=0x8"}, [] { return params.plt_align == 8; }, "plt-align 0x8"},
      {{"--no-plt-align", "--plt-align"}, [] { return params.plt_align == 5; }, "plt-align alone"},
      {{"--no-plt-align"}, [] { return params.plt_align == 0; }, "no-plt-align"},
      {{"--plt-localentry=whatever"}, [] { return params.plt_localentry == 1; }, "localentry"},
      {{"--no-plt-localentry"}, [] { return params.plt_localentry == 0; }, "no localentry"},
      {{"--power10-stubs=YES"}, [] { return params.power10_stubs == 1; }, "power10 YES"},
      {{"--power10-stubs=no", "--power10-stubs"}, [] { return params.power10_stubs == 1; },
       "power10 alone"},
      {{"--power10-stubs=no", "--power10-stubs=Auto"}, [] { return params.power10_stubs == -1; },
       "power10 auto"},
      {{"--no-power10-stubs"}, [] { return params.power10_stubs == 0; }, "no power10"},
      {{"--no-pcrel-optimize"}, [] { return params.no_pcrel_optimize == 1; }, "no pcrel"},
      {{"--emit-stub-syms"}, [] { return params.emit_stub_syms == 1; }, "stub syms"},
      {{"--no-emit-stub-syms"}, [] { return params.emit_stub_syms == 0; }, "no stub syms"},
      {{"--no-dotsyms"}, [] { return st.no_dot_patterns == 1; }, "no dotsyms"},
      {{"--no-dotsyms", "--dotsyms"}, [] { return st.no_dot_patterns == 0; }, "dotsyms"},
      {{"--save-restore-funcs"}, [] { return params.save_restore_funcs == 1; }, "savres"},
      {{"--no-save-restore-funcs"}, [] { return params.save_restore_funcs == 0; }, "no savres"},
      {{"--no-tls-optimize"}, [] { return st.skip_tls_optimize == 1; }, "no tls opt"},
      {{"--tls-get-addr-optimize"}, [] { return params.tls_get_addr_optimize == 1; }, "tga opt"},
      {{"--no-tls-get-addr-optimize"}, [] { return params.tls_get_addr_optimize == 0; },
       "no tga opt"},
      {{"--tls-get-addr-regsave"}, [] { return params.no_tls_get_addr_regsave == 0; }, "regsave"},
      {{"--no-tls-get-addr-regsave"}, [] { return params.no_tls_get_addr_regsave == 1; },
       "no regsave"},
      {{"--no-opd-optimize"}, [] { return st.skip_opd_edit == 1; }, "no opd"},
      {{"--no-inline-optimize"}, [] { return st.skip_inline_plt == 1; }, "no inline"},
      {{"--no-toc-optimize"}, [] { return st.skip_toc_edit == 1; }, "no toc"},
      {{"--no-multi-toc"}, [] { return params.no_multi_toc == 1; }, "no multi toc"},
      {{"--no-toc-sort"}, [] { return st.skip_toc_sort == 1; }, "no toc sort"},
      {{"--non-overlapping-opd"}, [] { return params.non_overlapping_opd == 1; }, "opd"},
      {{"--no-plt-static-chain", "--tls-get-addr-optimize", "--traditional-format"},
       [&] {
         // The two options before --traditional-format are there to be overridden:
         // plt_static_chain goes from 0 back to 1 and tls_get_addr_optimize from 1 to 0. The
         // inline PLT setting must stay untouched, and li.traditional_format shows that the
         // generic handler received the option as well.
         return st.skip_tls_optimize && st.skip_opd_edit && st.skip_toc_edit && st.skip_toc_sort &&
                params.no_multi_toc == 1 && params.plt_static_chain == 1 &&
                params.no_pcrel_optimize == 1 && params.tls_get_addr_optimize == 0 &&
                !st.skip_inline_plt && li.traditional_format == 1;
       },
       "traditional format, also for the generic handler"},
      // -z keywords the emulation hands to the ELF keyword table.
      {{"-z", "now", "-znodelete"},
       [&] { return li.dt_flags == 0x8 && li.dt_flags_1 == (0x1 | 0x8); }, "-z now"},
      {{"-z", "now", "-z", "lazy"}, [&] { return li.dt_flags == 0 && li.dt_flags_1 == 0; },
       "-z lazy"},
      {{"-z", "relro", "-z", "separate-code", "-z", "nocombreloc"},
       [&] { return li.relro && li.separate_code && !li.combreloc; }, "-z relro"},
      {{"-z", "max-page-size=0"}, [&] { return li.max_page_size == 0 && li.maxpagesize_is_set; },
       "max page 0"},
      {{"-z", "pack-relative-relocs"}, [&] { return li.pack_relative_relocs == 1; },
       "pack relative relocs"},
      {{"-z", "start-stop-visibility=protected"}, [&] { return li.start_stop_visibility == 3; },
       "visibility"},
  };
  for (const effect_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row starts from defaults, so a row passes only through its own arguments. The resets
    // come before the emulation is selected and the options are parsed, as they would otherwise
    // wipe out what the row has set.
    optiontest::reset_all();
    ppc64_emul_reset_for_tests();
    lang_engine_setup(false);
    // The options are stored in the state of the selected emulation, and the conditions above read
    // the fbsd one, so it has to be selected before the parse.
    emul_select_by_name("elf64ppc_fbsd");
    // The parse-begin hook turns this flag on as well; here it is set directly, before the options
    // are read.
    link_config.has_shared = true;
    parse(c.args);
    EXPECT_TRUE(c.holds());
  }
}

TEST_F(Ppc64Options, FatalValues) {
  struct fatal_case {
    std::vector<std::string> args;
    const char* message;
  };
  // These rows mark the edges of the accepted values. An alignment of 9 or -9 is refused, while
  // the table above accepts 8 and -7. Trailing characters as in 12k or 4x and an empty number are
  // errors. Page sizes 0x3000 (12288) and 3 are not powers of two, though a maximum page size of 0
  // is accepted. The visibility message is the only one expected without a newline at its end.
  const fatal_case cases[] = {
      {{"--compress-debug-sections=lzma"},
       "vk: invalid --compress-debug-sections option: `lzma'\n"},
      {{"--hash-style=gnu"}, "vk: invalid hash style `gnu'\n"},
      {{"--stub-group-size=12k"}, "vk: invalid number `12k'\n"},
      {{"--stub-group-size="}, "vk: invalid number `'\n"},
      {{"--plt-align=9"}, "vk: invalid --plt-align `9'\n"},
      {{"--plt-align=-9"}, "vk: invalid --plt-align `-9'\n"},
      {{"--plt-align=4x"}, "vk: invalid --plt-align `4x'\n"},
      {{"--power10-stubs=maybe"}, "vk: invalid --power10-stubs argument `maybe'\n"},
      {{"-z", "max-page-size=0x3000"}, "vk: invalid maximum page size `0x3000'\n"},
      {{"-z", "common-page-size=3"}, "vk: invalid common page size `3'\n"},
      {{"-z", "stack-size=-1"}, "vk: invalid stack size `-1'\n"},
      {{"-z", "start-stop-visibility=local"},
       "vk: invalid visibility in `-z start-stop-visibility=local'; must be default, internal, "
       "hidden, or protected"},
  };
  for (const fatal_case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Each of these values ends the process with status 1, so the parse runs in a child and the
    // whole of its error output is compared.
    vktest::child_outcome r = parse_in_child(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
  }
}

TEST_F(Ppc64Options, UnknownKeywordIsAnIgnoredOptionNote) {
  // The notes are printed once the command line has been read.
  auto run = [this](const std::vector<std::string>& args) {
    // Parsing only records the unknown keywords, so the notes have to be flushed before the child
    // ends or there would be no output to compare.
    return linkertest::run_in_child_both([&] {
      parse(args);
      msg_flush_option_notes();
    });
  };
  vktest::child_outcome r = run({"-z", "foo", "-z", "now"});
  // The child's body never calls exit, so 99 is the status expected when it runs to its end: an
  // unknown keyword does not stop the command line. Only foo is noted, since now is a known
  // keyword.
  EXPECT_EQ(r.status, 99);
  EXPECT_EQ(r.err, "vk: warning: -z foo ignored\n");
  // The same keyword under --fatal-warnings is reported as an error with different wording.
  r = run({"--fatal-warnings", "-z", "foo"});
  EXPECT_EQ(r.err, "vk: error: unsupported option: -z foo\n");
}

// The two emulations share their option code but not their state. Their defaults differ, with the
// static chain off in elf64ppc and on in elf64ppc_fbsd, and a parse writes only to the selected
// one.
TEST_F(Ppc64Options, ElfPpcHasItsOwnStateAndDefaults) {
  emul_select_by_name("elf64ppc");
  EXPECT_EQ(elf64ppc_state.params.plt_static_chain, 0);
  EXPECT_EQ(elf64ppc_fbsd_state.params.plt_static_chain, 1);
  parse({"--plt-align=3", "--no-dotsyms"});
  EXPECT_EQ(elf64ppc_state.params.plt_align, 3);
  EXPECT_EQ(elf64ppc_state.no_dot_patterns, 1);
  // The fbsd state must still hold its defaults, an alignment of 5 and dot patterns on, after the
  // other emulation was given 3 and --no-dotsyms.
  EXPECT_EQ(elf64ppc_fbsd_state.params.plt_align, 5);
  EXPECT_EQ(elf64ppc_fbsd_state.no_dot_patterns, 0);
}

TEST_F(Ppc64Options, ParseBeginSetsTheLinkDefaults) {
  // These fields start at 1 so that the zeros checked below can only come from the hook and not
  // from an earlier reset.
  link_info.relro = 1;
  link_info.separate_code = 1;
  link_info.one_rosegment = 1;
  link_info.memory_seal = 1;
  link_info.error_execstack = 1;
  link_info.error_rwx_segments = 1;
  emul_call_parse_begin();
  EXPECT_EQ(link_info.relro, 0u);
  EXPECT_EQ(link_info.separate_code, 0u);
  EXPECT_EQ(link_info.one_rosegment, 0u);
  EXPECT_EQ(link_info.memory_seal, 0u);
  EXPECT_EQ(link_info.warn_execstack, 2u);
  EXPECT_EQ(link_info.error_execstack, 0u);
  EXPECT_EQ(link_info.error_rwx_segments, 0u);
  EXPECT_EQ(link_info.missing_note_execstack, 1u);
  EXPECT_EQ(link_info.check_relocs_after_open, 1u);
  EXPECT_EQ(input_flags.dynamic, 1);
  EXPECT_TRUE(link_config.has_shared);
}

TEST_F(Ppc64Options, HelpBlock) {
  std::string h = linkertest::capture([](FILE* f) { elf64ppc_fbsd_describe_options(f); });
  // Fragments of the help text, each of which must occur somewhere in it. Neighbouring literals
  // are joined by the compiler and only a comma ends a fragment, so a dropped comma would merge
  // two parts that need not follow each other in the output.
  const char* const expected_parts[] = {
      "  -z dynamic-undefined-weak   Make undefined weak symbols dynamic\n"
      "  -z nodynamic-undefined-weak Do not make undefined weak symbols dynamic\n"
      "  -z pack-relative-relocs     Pack relative relocations\n"
      "  -z nopack-relative-relocs   Do not pack relative relocations (default)\n"
      "  --stub-group-size=N         Maximum size of a group of input sections that\n"
      "                                can be handled by one stub section.  A negative\n",
      "                                choose suitable defaults.\n"
      "  --plt-static-chain          PLT call stubs should load r11 (default)\n"
      "  --no-plt-static-chain       PLT call stubs should not load r11\n",
      "  --plt-align [=<align>]      Align PLT call stubs to fit cache lines\n"
      "  --no-plt-align              Dont't align individual PLT call stubs\n",
      "  --power10-stubs [=auto]     Use Power10 PLT call stubs (default auto)\n",
      "  --dotsyms                   For every version pattern \"foo\" in a version\n"
      "                                script, add \".foo\" so that function code\n",
      "by pazo -Os code.  Defaults to on for normal\n"
      "                                final link, off for vk -r.\n",
      "  --non-overlapping-opd       Canonicalize .opd, so that there are no\n"
      "                                overlapping .opd entries\n",
  };
  for (const char* part : expected_parts) EXPECT_NE(h.find(part), std::string::npos) << part;
  // The last line is 32 spaces followed by 25 characters including the newline, 57 in all.
  // Comparing exactly that many proves that nothing is printed after it.
  EXPECT_EQ(h.substr(h.size() - 57), "                                overlapping .opd entries\n");
  // The word "(default)" moves to the other static chain line here, in step with elf64ppc starting
  // with plt_static_chain at 0.
  std::string plain = linkertest::capture([](FILE* f) { elf64ppc_describe_options(f); });
  EXPECT_NE(plain.find("  --plt-static-chain          PLT call stubs should load r11\n"
                       "  --no-plt-static-chain       PLT call stubs should not load r11 "
                       "(default)\n"),
            std::string::npos);
}

TEST_F(Ppc64Options, VersionPatternTwins) {
  auto make = [](const char* text, bool literal) {
    return lang_version_pattern_make(nullptr, text, "C", literal);
  };
  // A plain name yields two patterns, with the dotted twin at the head of the list and the name as
  // written behind it. Both carry the same mask, but only the twin has script set.
  symbol_version_pattern* foo = make("foo", true);
  ASSERT_NE(foo, nullptr);
  ASSERT_STREQ(foo->text, ".foo");
  EXPECT_TRUE(foo->script);
  ASSERT_NE(foo->next, nullptr);
  EXPECT_STREQ(foo->next->text, "foo");
  EXPECT_FALSE(foo->next->script);
  EXPECT_EQ(foo->mask, foo->next->mask);
  // A leading star already matches a dot, so *foo covers .foo and needs no twin.
  symbol_version_pattern* glob = make("*foo", false);
  EXPECT_STREQ(glob->text, "*foo");
  EXPECT_EQ(glob->next, nullptr);
  // A name that starts with a dot is kept as it is; a twin would be called ..bar.
  symbol_version_pattern* dotted = make(".bar", true);
  EXPECT_STREQ(dotted->text, ".bar");
  EXPECT_EQ(dotted->next, nullptr);
  // Here the star comes after the first letter, so f*o cannot match a name that begins with a dot,
  // and the twin .f*o is needed.
  symbol_version_pattern* inner = make("f*o", false);
  EXPECT_STREQ(inner->text, ".f*o");
  // The switch is consulted when a pattern is made, so it has to be parsed before baz is created.
  parse({"--no-dotsyms"});
  symbol_version_pattern* off = make("baz", true);
  EXPECT_STREQ(off->text, "baz");
  EXPECT_EQ(off->next, nullptr);
}

TEST_F(Ppc64Options, ScriptThroughTheEmulationHooks) {
  parse({"-pie", "-z", "separate-code", "-z", "now"});
  // Starts at -1, a value the hook does not return here, so the 0 below shows that the hook really
  // wrote to it.
  int is_file = -1;
  const char* text = emul_call_builtin_script(&is_file);
  EXPECT_EQ(is_file, 0);
  EXPECT_STREQ(text, ppc_script_builtin_text(ppc64_fbsd_script_params, "xdwe"));
  // The link settings stay the same and only the emulation changes, yet the hook now returns a
  // file name instead of script text. A caller has to look at is_file before it knows how to use
  // the returned string.
  emul_select_by_name("elf64ppc");
  // A name inside the scripts directory, which the search already is.
  EXPECT_STREQ(emul_call_builtin_script(&is_file), "elf64ppc.xdce");
  EXPECT_EQ(is_file, 1);
}

}  // namespace
