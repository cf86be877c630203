// The PowerPC64 default scripts: every variant composes, parses with the
// script parser and has the shape its name promises; the choice of a
// variant for each combination of output kind and options in both
// emulations.
#include <string>

#include "common/testutil.h"
#include "linker/emul/ppc_scripts.h"
#include "linker/emulation.h"
#include "script/script_test_util.h"

namespace {

// Composes the linker script text for each PowerPC variant suffix and feeds it to the real lexer
// and parser. The results are judged in two ways: through the parser's global state
// (lang_output_target, entry_symbol_name, lang_out_stmt_find) and by searching the raw text with
// has() and at(). Since that state is global, the loops call fresh() before every parse, or the
// sections of the previous script could satisfy a check on the next one. The last test parses
// nothing: it fills link_info and link_config from a table and compares the suffix that the
// chooser returns.
class Ppc64Scripts : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override { scripttest::reset_all(); }
  // The order matters: the old state is dropped first, then the script engine is set up, then the
  // emulation is made current. It is static and separate from SetUp() because one test parses many
  // scripts in a row.
  static void fresh() {
    scripttest::reset_all();
    lang_engine_setup(false);
    emul_select_by_name("elf64ppc_fbsd");
  }
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
// A missing part is recorded as a failure but does not stop the test, and the npos returned is the
// largest size_t. An EXPECT_LT whose right side is missing therefore still holds by itself; the
// failure comes from the check in here, which prints the part.
size_t at(const std::string& text, const std::string& part) {
  size_t p = text.find(part);
  EXPECT_NE(p, std::string::npos) << part;
  return p;
}

TEST_F(Ppc64Scripts, EveryVariantParsesAndHasItsShape) {
  int count = 0;
  for (const char* const* s = ppc_script_suffixes; *s != nullptr; ++s, ++count) {
    SCOPED_TRACE(*s);
    ppc_script_variant v;
    ASSERT_TRUE(ppc_script_variant_of(*s, &v));
    // The text is held in a local string that outlives the parse, because the lexer is handed only
    // its c_str().
    const std::string t = ppc_script_builtin_text(ppc64_fbsd_script_params, *s);
    fresh();
    lex_push_string(t.c_str(), "builtin", 1);
    lex_set_input_kind(script_input_script);
    ASSERT_EQ(script_parse(), 0);
    EXPECT_STREQ(lang_output_target, "elf64-powerpc-freebsd");
    EXPECT_TRUE(has(t, "OUTPUT_ARCH(powerpc:common64)\n"));
    EXPECT_NE(lang_out_stmt_find(".text", 0, 0), nullptr);
    // These two kinds are the -r and -Ur outputs, which are linked again later. Their scripts must
    // not fix an entry, search directories, end symbols or segment layout.
    const bool rel = v.kind == ppc_script_variant::relocatable ||
                     v.kind == ppc_script_variant::constructors;
    if (rel) {
      // This holds only because fresh() ran: an earlier variant in the same loop has set the entry
      // to _start.
      EXPECT_EQ(entry_symbol_name, nullptr);
      EXPECT_FALSE(has(t, "SEARCH_DIR"));
      EXPECT_FALSE(has(t, "_end ="));
      EXPECT_FALSE(has(t, "etext"));
      EXPECT_FALSE(has(t, "PROVIDE"));
      EXPECT_FALSE(has(t, "DATA_SEGMENT"));
      // The sorted constructors line is what tells the two relocatable kinds apart, so its
      // presence must equal the kind test in both directions.
      EXPECT_EQ(has(t, "*(.data) SORT(CONSTRUCTORS)"),
                v.kind == ppc_script_variant::constructors);
      // The checks below describe a final link and would fail for relocatable output.
      continue;
    }
    EXPECT_STREQ(entry_symbol_name, "_start");
    EXPECT_TRUE(has(t, "SEARCH_DIR(\"=/usr/local/powerpc64-unknown-freebsd15.1/lib64\"); "
                       "SEARCH_DIR(\"=/lib64\");"));
    EXPECT_TRUE(has(t, "SEARCH_DIR(\"=/usr/lib32\");\n"));
    // combreloc: one .rela.dyn; .rela.iplt and .rela.plt stay apart.
    EXPECT_EQ(lang_out_stmt_find(".rela.dyn", 0, 0) != nullptr, v.combreloc);
    // The per-section .rela.text must exist exactly when .rela.dyn does not; a script with both or
    // with neither fails one of the two lines.
    EXPECT_EQ(lang_out_stmt_find(".rela.text", 0, 0) != nullptr, !v.combreloc);
    EXPECT_NE(lang_out_stmt_find(".rela.iplt", 0, 0), nullptr);
    EXPECT_NE(lang_out_stmt_find(".rela.plt", 0, 0), nullptr);
    // relro + now: .plt inside the relro part, in front of .got.
    if (v.relro_now) {
      // The two leading spaces and the " :" pin the match to the output section statement itself.
      // A bare ".plt" would also match inside ".rela.plt" and give the wrong position.
      EXPECT_LT(at(t, "  .plt :"), at(t, "  .got ALIGN(256)"));
    } else {
      EXPECT_GT(at(t, "  .plt :"), at(t, "  .sbss :"));
    }
    EXPECT_LT(at(t, "  .branch_lt "), at(t, "  .got ALIGN(256)"));
    // .got also collects the .toc input sections, so it has to come before the separate .toc
    // output section: in a linker script the first matching statement takes an input section.
    EXPECT_LT(at(t, "  .got ALIGN(256) : { *(.got .toc) }"), at(t, "  .toc ALIGN(8)"));
    EXPECT_EQ(has(t, "rodata-segment"), v.separate);
    if (v.separate) {
      // With separate code, .init starts on a new maximum-size page, and the read-only data
      // segment begins only after the code. The newline in the pattern requires the alignment to
      // stand directly in front of .init.
      EXPECT_LT(at(t, "ALIGN(CONSTANT (MAXPAGESIZE));\n  .init"), at(t, "rodata-segment"));
    }
    // --rosegment: the code right behind the build-id note.
    if (v.rosegment) {
      EXPECT_LT(at(t, "  .text :"), at(t, "  .dynsym :"));
    } else {
      EXPECT_GT(at(t, "  .text :"), at(t, "  .dynsym :"));
    }
    // Position-independent outputs start at address 0 and the others at 0x10000000. The closing
    // parenthesis in both patterns matters, as it keeps "0)" from matching the start of
    // "0x10000000)".
    const bool pic = v.kind == ppc_script_variant::pie || v.kind == ppc_script_variant::shared;
    EXPECT_EQ(has(t, "SEGMENT_START(\"text-segment\", 0)"), pic);
    EXPECT_EQ(has(t, "SEGMENT_START(\"text-segment\", 0x10000000)"), !pic);
    EXPECT_EQ(has(t, "__rela_iplt_start"), !pic);
    const bool shared = v.kind == ppc_script_variant::shared;
    // Read this as "absent exactly when shared": the left side is true when no .interp statement
    // was parsed. The lines below use the same form, comparing presence with a flag, so an
    // unexpected occurrence fails as well as a missing one.
    EXPECT_EQ(lang_out_stmt_find(".interp", 0, 0) == nullptr, shared);
    EXPECT_EQ(has(t, "__executable_start"), !shared);
    EXPECT_EQ(has(t, "PROVIDE_HIDDEN (__tdata_start"), !shared);
    EXPECT_EQ(has(t, "PROVIDE (_edata = .);"), shared);
    EXPECT_EQ(has(t, "  .sdata2 :"), !shared);
    // The -N layout does without the DATA_SEGMENT functions altogether, so all three must be
    // missing together.
    const bool omagic = v.kind == ppc_script_variant::omagic;
    EXPECT_EQ(has(t, "DATA_SEGMENT_ALIGN"), !omagic);
    EXPECT_EQ(has(t, "DATA_SEGMENT_RELRO_END"), !omagic);
    EXPECT_EQ(has(t, "DATA_SEGMENT_END"), !omagic);
    EXPECT_TRUE(has(t, ".comment 0 (INFO) : { *(.comment); LINKER_VERSION; }"));
    EXPECT_NE(lang_out_stmt_find("/DISCARD/", 0, 0), nullptr);
  }
  // Pins the size of the suffix table. A suffix added or dropped has to change this number,
  // otherwise a shortened table would pass unnoticed.
  EXPECT_EQ(count, 31);
  // -n has the body of the default script; the elf64ppc files differ only
  // in their target names.
  std::string x = ppc_script_builtin_text(ppc64_fbsd_script_params, "x");
  std::string n = ppc_script_builtin_text(ppc64_fbsd_script_params, "xn");
  // The first line is cut off before comparing, so only that line may differ between the two
  // texts.
  EXPECT_EQ(x.substr(x.find('\n')), n.substr(n.find('\n')));
  ppc_script_variant v;
  // The suffix xswe stands for shared output with combined relocations, relro with now, and
  // separate code, as the rows of VariantChoice show.
  ppc_script_variant_of("xswe", &v);
  std::string plain = ppc_script_compose(ppc64_script_params, v);
  std::string fbsd = ppc_script_compose(ppc64_fbsd_script_params, v);
  EXPECT_TRUE(has(plain, "OUTPUT_FORMAT(\"elf64-powerpc\", \"elf64-powerpc\",\n\t      \"elf64-powerpc\")"));
  // The comparison starts at OUTPUT_ARCH because the target names stand in OUTPUT_FORMAT in front
  // of it; everything after must be identical.
  EXPECT_EQ(plain.substr(plain.find("OUTPUT_ARCH")), fbsd.substr(fbsd.find("OUTPUT_ARCH")));
  // Each string breaks the suffix grammar differently: empty, wrong first letter, unknown letter,
  // doubled letter, a modifier after r, a stray letter after the valid xce, and w together with c.
  for (const char* bad : {"", "y", "xq", "xdd", "xre", "xcex", "xwc"})
    EXPECT_FALSE(ppc_script_variant_of(bad, &v)) << bad;
}

#ifdef VK_BINARY_DIR
// The files written at build time for elf64ppc: one per variant, each the
// composed text of that variant with the elf64ppc targets.
TEST_F(Ppc64Scripts, BuildTimeScriptFiles) {
  for (const char* const* s = ppc_script_suffixes; *s != nullptr; ++s) {
    SCOPED_TRACE(*s);
    ppc_script_variant v;
    ASSERT_TRUE(ppc_script_variant_of(*s, &v));
    const std::string file =
        vktest::read_file(std::string(VK_BINARY_DIR) + "/vkscripts/elf64ppc." + *s);
    // An exact comparison, so a build-time file left over from an older generator fails even if it
    // still parses.
    EXPECT_EQ(file, ppc_script_compose(ppc64_script_params, v));
    fresh();
    lex_push_string(file.c_str(), "file", 1);
    lex_set_input_kind(script_input_script);
    ASSERT_EQ(script_parse(), 0);
    EXPECT_STREQ(lang_output_target, "elf64-powerpc");
  }
}
#endif

// The 32-bit layout of the same generator (for the PowerPC32 emulations):
// every variant parses and has .got2/.fixup instead of the TOC sections.
TEST_F(Ppc64Scripts, ThirtyTwoBitLayoutParses) {
  static const char* const dirs[] = {"=/usr/lib"};
  // Setting elf64 to false selects the 32-bit layout. The directory array is passed as a pointer
  // with its own count, so the two must be kept in step.
  const ppc_script_params p32 = {
      .format_default = "elf32-powerpc-freebsd",
      .format_big = "elf32-powerpc-freebsd",
      .format_little = "elf32-powerpc-freebsd",
      .arch = "powerpc:common",
      .search_dirs = dirs,
      .search_dir_count = 1,
      .text_start = "0x01800000",
      .elf64 = false,
  };
  for (const char* const* s = ppc_script_suffixes; *s != nullptr; ++s) {
    SCOPED_TRACE(*s);
    ppc_script_variant v;
    ASSERT_TRUE(ppc_script_variant_of(*s, &v));
    const std::string t = ppc_script_compose(p32, v);
    fresh();
    lex_push_string(t.c_str(), "builtin32", 1);
    lex_set_input_kind(script_input_script);
    ASSERT_EQ(script_parse(), 0);
    EXPECT_STREQ(lang_output_target, "elf32-powerpc-freebsd");
    EXPECT_NE(lang_out_stmt_find(".got2", 0, 0), nullptr);
    EXPECT_EQ(lang_out_stmt_find(".opd", 0, 0), nullptr);
    EXPECT_EQ(lang_out_stmt_find(".toc", 0, 0), nullptr);
    EXPECT_FALSE(has(t, ".rela.toc"));
    const bool pic = v.kind == ppc_script_variant::pie || v.kind == ppc_script_variant::shared;
    // The text start address may appear only in variants with a fixed load address; the
    // position-independent and the two relocatable kinds must not contain it.
    EXPECT_EQ(has(t, "0x01800000"), !pic && v.kind != ppc_script_variant::relocatable &&
                                         v.kind != ppc_script_variant::constructors);
  }
}

// One row of settings with the two expected suffixes: fbsd for the chooser called with false,
// files for the call with true. The two differ only in a few rows.
struct choice_case {
  const char* options;  // for the failure message
  unsigned kind;        // kam_link_output_kind
  bool relocatable_ctors, omagic, nmagic;
  bool combreloc, relro, now, separate, rosegment;
  const char* fbsd;
  const char* files;
};

TEST_F(Ppc64Scripts, VariantChoice) {
  constexpr unsigned E = kam_output_exec, P = kam_output_pie, S = kam_output_shared,
                     R = kam_output_relocatable;
  // The rows pin down precedence. With -r all modifiers are ignored, and -n wins even over shared
  // output. The letter w needs combreloc: "sep" has relro and now but gives xe. The files column
  // also needs relro, so "c now sep" gives xwe for fbsd but xce for files. For a plain executable
  // the fbsd column drops r after w (xwe against xwer), while -pie keeps it (xdwer). A rosegment
  // without separate code changes nothing.
  const choice_case cases[] = {
      {"-r", R, false, false, false, true, true, true, true, true, "xr", "xr"},
      {"-Ur", R, true, false, false, true, false, false, false, false, "xu", "xu"},
      {"-N", E, false, true, false, true, true, true, true, false, "xbn", "xbn"},
      {"-n", S, false, false, true, true, false, false, false, false, "xn", "xn"},
      {"", E, false, false, false, false, false, false, false, false, "x", "x"},
      {"-z combreloc", E, false, false, false, true, false, false, false, false, "xc", "xc"},
      {"c relro now", E, false, false, false, true, true, true, false, false, "xw", "xw"},
      {"c relro now sep", E, false, false, false, true, true, true, true, false, "xwe", "xwe"},
      {"c now sep", E, false, false, false, true, false, true, true, false, "xwe", "xce"},
      {"c relro now sep ro", E, false, false, false, true, true, true, true, true, "xwe", "xwer"},
      {"c sep ro", E, false, false, false, true, true, false, true, true, "xcer", "xcer"},
      {"c sep", E, false, false, false, true, false, false, true, false, "xce", "xce"},
      {"sep ro", E, false, false, false, false, false, false, true, true, "xer", "xer"},
      {"sep", E, false, false, false, false, true, true, true, false, "xe", "xe"},
      {"ro alone", E, false, false, false, false, false, false, false, true, "x", "x"},
      {"c relro", E, false, false, false, true, true, false, false, false, "xc", "xc"},
      {"-pie", P, false, false, false, false, false, false, false, false, "xd", "xd"},
      {"-pie c", P, false, false, false, true, false, false, false, false, "xdc", "xdc"},
      {"-pie c relro now", P, false, false, false, true, true, true, false, false, "xdw", "xdw"},
      {"-pie c now sep", P, false, false, false, true, false, true, true, false, "xdwe", "xdce"},
      {"-pie c now sep ro", P, false, false, false, true, false, true, true, true, "xdwer",
       "xdcer"},
      {"-pie c relro now sep ro", P, false, false, false, true, true, true, true, true, "xdwer",
       "xdwer"},
      {"-pie c sep ro", P, false, false, false, true, false, false, true, true, "xdcer", "xdcer"},
      {"-pie c sep", P, false, false, false, true, false, false, true, false, "xdce", "xdce"},
      {"-pie sep ro", P, false, false, false, false, false, true, true, true, "xder", "xder"},
      {"-pie sep", P, false, false, false, false, false, false, true, false, "xde", "xde"},
      {"-shared", S, false, false, false, false, true, true, false, false, "xs", "xs"},
      {"-shared c", S, false, false, false, true, false, false, false, false, "xsc", "xsc"},
      {"-shared c relro now", S, false, false, false, true, true, true, false, false, "xsw",
       "xsw"},
      {"-shared c relro now sep", S, false, false, false, true, true, true, true, false, "xswe",
       "xswe"},
      {"-shared c relro now sep ro", S, false, false, false, true, true, true, true, true,
       "xswer", "xswer"},
      {"-shared c sep ro", S, false, false, false, true, false, false, true, true, "xscer",
       "xscer"},
      {"-shared c sep", S, false, false, false, true, false, false, true, false, "xsce", "xsce"},
      {"-shared sep ro", S, false, false, false, false, false, false, true, true, "xser", "xser"},
      {"-shared sep", S, false, false, false, false, false, false, true, false, "xse", "xse"},
  };
  for (const choice_case& c : cases) {
    SCOPED_TRACE(c.options);
    linkertest::reset_front_end();
    link_info.output_kind = c.kind;
    link_config.build_constructors = c.relocatable_ctors;
    link_config.text_read_only = !c.omagic;
    // Both -N and -n switch off demand paging; only -N also makes the text writable, and that is
    // how the two are told apart.
    link_config.demand_paged = !(c.omagic || c.nmagic);
    link_info.combreloc = c.combreloc;
    link_info.relro = c.relro;
    // The now setting has no field of its own here; it reaches the chooser as bit 0x8 of dt_flags.
    link_info.dt_flags = c.now ? 0x8 : 0;
    link_info.separate_code = c.separate;
    link_info.one_rosegment = c.rosegment;
    EXPECT_STREQ(ppc_script_choose_suffix(false), c.fbsd);
    EXPECT_STREQ(ppc_script_choose_suffix(true), c.files);
  }
}

}  // namespace
