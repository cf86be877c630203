// Demangling styles, the dispatcher's choice of decoders, and Ada names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/demangle.h"

namespace {

// Takes ownership of a decoder's result: the text is copied into a std::string and the original is
// released with free, so r must come from malloc and is dead after the call. A null result becomes
// "<null>", so a refusal can be compared like any other text.
std::string take(char* r) {
  if (!r) return "<null>";
  std::string s(r);
  free(r);
  return s;
}

// Sets a style for one test and puts the previous one back.
struct style_scope {
  // Member initialisers run before the constructor's body, so this holds the style from before the
  // set below.
  demangler_style_code saved = current_demangle_style;
  // A successful set returns the code it was given and a rejected one returns 0, so the check
  // catches a scope built with an unknown code.
  explicit style_scope(demangler_style_code style) { EXPECT_EQ(demangle_style_set(style), style); }
  // Runs on every way out of the block, an early return included, so the style does not leak into
  // the next block or test.
  ~style_scope() { demangle_style_set(saved); }
};

TEST(DemangleStyle, TableAndNames) {
  struct row {
    const char* name;
    demangler_style_code code;
  } rows[] = {{"none", DEMANGLE_NONE}, {"auto", DEMANGLE_AUTO},   {"zunt-v3", DEMANGLE_ZUNT_V3},
              {"java", DEMANGLE_JAVA}, {"wemba", DEMANGLE_WEMBA}, {"dlang", DEMANGLE_DLANG},
              {"rust", DEMANGLE_RUST}};
  // Walks the library's table in step with rows, so the order of the table is pinned along with
  // its contents.
  int i = 0;
  for (const row& r : rows) {
    EXPECT_EQ(demangle_style_from_name(r.name), r.code) << r.name;
    EXPECT_STREQ(demangler_style_table[i].name, r.name);
    EXPECT_EQ(demangler_style_table[i].code, r.code);
    ++i;
  }
  // Index 7 comes right after the seven named rows: a null name ends the table.
  EXPECT_EQ(demangler_style_table[7].name, nullptr);
  // Lookup is exact and case-sensitive, and 0 stands for "no such style". That differs from
  // DEMANGLE_NONE, which is a style with a name of its own.
  EXPECT_EQ(demangle_style_from_name("Auto"), 0);
  EXPECT_EQ(demangle_style_from_name("gnu-v3"), 0);
  EXPECT_EQ(demangle_style_from_name(""), 0);
  EXPECT_EQ(DEMANGLE_STYLE_MASK, DEMANGLE_AUTO | DEMANGLE_ZUNT_V3 | DEMANGLE_JAVA | DEMANGLE_WEMBA |
                                     DEMANGLE_DLANG | DEMANGLE_RUST);
}

TEST(DemangleStyle, SetRejectsUnknownCodes) {
  // Starts from a real style, so a rejected set that changed it anyway would show. The destructor
  // also undoes the switch to DEMANGLE_NONE at the end of the test.
  style_scope scope(DEMANGLE_ZUNT_V3);
  EXPECT_EQ(demangle_style_set(0), 0);
  EXPECT_EQ(current_demangle_style, DEMANGLE_ZUNT_V3);
  EXPECT_EQ(demangle_style_set(0x12345), 0);
  EXPECT_EQ(current_demangle_style, DEMANGLE_ZUNT_V3);
  // Unlike 0, DEMANGLE_NONE is accepted: it is returned and becomes the current style.
  EXPECT_EQ(demangle_style_set(DEMANGLE_NONE), DEMANGLE_NONE);
  EXPECT_EQ(current_demangle_style, DEMANGLE_NONE);
}

TEST(DemangleDispatch, StyleRules) {
  {
    style_scope scope(DEMANGLE_NONE);
    // With decoding off the caller still gets a string of its own with the input's text, not null.
    EXPECT_EQ(take(demangle_symbol("_Z1fv", 3)), "_Z1fv");
    // A style bit in the option word does not switch decoding back on here, although under auto
    // such a bit does take effect.
    EXPECT_EQ(take(demangle_symbol("_Z1fv", DEMANGLE_ZUNT_V3 | 3)), "_Z1fv");
  }
  {
    style_scope scope(DEMANGLE_AUTO);
    // The same symbol with two option words: without options only the bare name is printed, and
    // with 3 the parameter list follows it.
    EXPECT_EQ(take(demangle_symbol("_Z1fv", 0)), "f");
    EXPECT_EQ(take(demangle_symbol("_Z1fv", 3)), "f()");
    EXPECT_EQ(take(demangle_symbol("main", 3)), "<null>");
    // The Java bit alone selects only the Java decoder: Java printing.
    EXPECT_EQ(take(demangle_symbol("_ZN1A1fEv", DEMANGLE_JAVA)), "A.f()");
    // An option word that names a style overrides the current one.
    EXPECT_EQ(take(demangle_symbol("Main", DEMANGLE_WEMBA)), "<Main>");
    // Ada names are not tried under auto.
    EXPECT_EQ(take(demangle_symbol("pkg__proc", 3)), "<null>");
  }
  {
    style_scope scope(DEMANGLE_ZUNT_V3);
    EXPECT_EQ(take(demangle_symbol("_ZN1A1fEv", 3)), "A::f()");
    // A fixed style tries its own decoder alone, so a D name and an Ada name both give null
    // instead of falling through to another decoder.
    EXPECT_EQ(take(demangle_symbol("_D3foo3barFZv", 3)), "<null>");
    EXPECT_EQ(take(demangle_symbol("Main", 3)), "<null>");
  }
  {
    style_scope scope(DEMANGLE_JAVA);
    EXPECT_EQ(take(demangle_symbol("_ZN1A1fEv", 3)), "A.f()");
    EXPECT_EQ(take(demangle_symbol("garbage", 3)), "<null>");
  }
  {
    style_scope scope(DEMANGLE_WEMBA);
    // This style answers with text even when it cannot decode: "Main" comes back in angle
    // brackets. A name already in brackets is not wrapped a second time.
    EXPECT_EQ(take(demangle_symbol("Main", 3)), "<Main>");
    EXPECT_EQ(take(demangle_symbol("<Main>", 3)), "<Main>");
    EXPECT_EQ(take(demangle_symbol("_ada_main", 3)), "main");
    EXPECT_EQ(take(demangle_symbol("pkg__proc", 3)), "pkg.proc");
  }
}

// One encoded name and the exact text expected for it. A result in angle brackets round the
// unchanged input means that the decoder refused the name.
struct ada_case {
  const char* encoded;
  const char* decoded;
};

// Many accepted forms stand next to a near miss that must be refused as a whole. In "pkg__proc__2"
// the first "__" becomes a dot and the trailing "__2" is dropped, giving "pkg.proc". "pkg__tSR"
// turns its ending into 'Read, while "pkg__tSRx" has one letter too many and comes back as
// "<pkg__tSRx>".
const ada_case ada_cases[] = {
    {"pkg__proc", "pkg.proc"},
    {"pkg__Oadd", "pkg.\"+\""},
    {"pkg__Osubtract", "pkg.\"-\""},
    {"pkg__Oexpon", "pkg.\"**\""},
    {"pkg__Oxx", "<pkg__Oxx>"},
    {"pkg__t__finalize_spec___elabs", "pkg.t.finalize_spec'Elab_Spec"},
    {"pkg___elabb", "pkg'Elab_Body"},
    {"pkg__x___size", "pkg.x'Size"},
    {"pkg__x___assign", "pkg.x.\":=\""},
    {"pkg___other", "<pkg___other>"},
    {"pkg____x", "<pkg____x>"},
    {"Main", "<Main>"},
    {"<Main>", "<Main>"},
    {"_ada_main", "main"},
    {"_ada_Main", "<Main>"},
    {"", "<>"},
    {"a_b_c", "a_b_c"},
    {"a__b_", "<a__b_>"},
    {"a_", "<a_>"},
    {"pkg__proc__2", "pkg.proc"},
    {"pkg__proc__2_3", "pkg.proc"},
    {"pkg__proc__2X", "pkg.proc"},
    {"pkg__procX", "pkg.proc"},
    {"pkg__procXnb", "pkg.proc"},
    {"pkg__procXnbE", "<pkg__procXnbE>"},
    {"pkg__proc.3", "pkg.proc"},
    {"pkg__proc.x", "<pkg__proc.x>"},
    {"pkg__procN", "pkg.proc"},
    {"pkg__procP", "pkg.proc"},
    {"pkg__procNx", "<pkg__procNx>"},
    {"pkg__procS", "<pkg__procS>"},
    {"pkg__tSR", "pkg.t'Read"},
    {"pkg__tSW", "pkg.t'Write"},
    {"pkg__tSI", "pkg.t'Input"},
    {"pkg__tSO", "pkg.t'Output"},
    {"pkg__tSQ", "<pkg__tSQ>"},
    {"pkg__tSRx", "<pkg__tSRx>"},
    {"pkg__tDF", "pkg.t.Finalize"},
    {"pkg__tDA", "pkg.t.Adjust"},
    {"pkg__tDFanything", "pkg.t.Finalize"},
    {"pkg__tDX", "<pkg__tDX>"},
    {"pkg__tTK__x", "pkg.t.x"},
    {"pkg__tTKB", "pkg.t"},
    {"pkg__tTKBx", "<pkg__tTKBx>"},
    {"pkg__tTX", "<pkg__tTX>"},
    {"pkg__tE", "<pkg__tE>"},
    {"pkg__t_B12s", "pkg.t"},
    {"pkg__t_E3s", "pkg.t"},
    {"pkg__t_E3", "<pkg__t_E3>"},
    {"pkg__t_Q", "<pkg__t_Q>"},
    // More output than the name's length plus 8.
    {"aSO__aSO__aSO__a", "a'Output.a'Output.a'Output.a"},
    {"aSI__aSI__aSI__aSI__aSI__a", "a'Input.a'Input.a'Input.a'Input.a'Input.a"},
};

TEST(AdaDecode, Cases) {
  // The result goes through take, so each case also needs the decoder to return memory that free
  // accepts.
  for (const ada_case& c : ada_cases) EXPECT_EQ(take(ada_name_decode(c.encoded)), c.decoded) << c.encoded;
}

TEST(AdaDecode, LongExpandingNameFitsGrowingBuffer) {
  std::string name, want;
  // The input is 3 + 1999 * 5 = 9998 bytes and the output 8 + 1999 * 9 = 17999. Each further part
  // grows from 5 bytes to 9, so a fixed margin over the input's length cannot hold the result.
  for (int i = 0; i < 2000; ++i) {
    name += i ? "__aSO" : "aSO";
    want += i ? ".a'Output" : "a'Output";
  }
  EXPECT_EQ(take(ada_name_decode(name.c_str())), want);
}

}  // namespace
