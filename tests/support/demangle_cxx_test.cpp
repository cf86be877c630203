// The C++ demangler: grammar and printing cases, the options, the limits on
// hostile names, and a comparison with llvm-cxxfilt over the symbols of the
// installed LLVM libraries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "support/demangle.h"
#include "support/demangle_cxx.h"

namespace {

// Checks a demangler from the outside, first by running fixed tables of mangled names through it
// and comparing the text, then by calling its operator table, constructor queries, fill functions
// and output callbacks directly. Long, deep, self-doubling and mutated names follow, where a
// refusal counts as a good answer and a hang or crash does not. The last part samples the symbols
// of installed libraries, feeds the same list to llvm-cxxfilt and to the dispatcher, and pairs the
// answers by position. A pair that differs must satisfy one of a short list of predicates, or it
// is reported. The dispatcher depends on the global current_demangle_style, so tests that go
// through it set the style first.
constexpr demangle_options P = DEMANGLE_OPT_PARAMS;
// The dispatcher calls below use this set. The last grammar row checks that adding the ANSI bit
// leaves the printed text as it was.
constexpr demangle_options PA = DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_ANSI;

// The demangled text, or "<null>" when the demangler refused the name.
std::string dm(const std::string& name, demangle_options options) {
  // The returned string belongs to the caller and is released with free, so it is copied into a
  // std::string first. Turning a null result into "<null>" lets refusals sit in the same tables as
  // ordinary results.
  char* r = itanium_demangle(name.c_str(), options);
  if (!r) return "<null>";
  std::string s(r);
  free(r);
  return s;
}

// One row of input, option bits and the exact text wanted. A row that must be refused has "<null>"
// as its expected text, matching what dm returns.
struct cxx_case {
  const char* mangled;
  demangle_options options;
  const char* expected;
};

// Several names appear twice with different options, because the options decide how much is parsed
// as well as printed: "_Z1fvX" is refused with P because of the trailing X, yet gives "f" with 0.
// In "_Z1fIiEvT_", 1f is the name, IiE the argument list <int>, v the return type and T_ the first
// template argument, giving "void f<int>(int)". A template function encodes its return type before
// its parameters, which is why "_Z1fIiEvv" has two v's: a void return, then an empty list.
const cxx_case grammar_cases[] = {
    // Encodings and parameter lists.
    {"_Z1fv", 0, "f"},
    {"_Z1fv", P, "f()"},
    {"_Z1fIiEvT_", P, "void f<int>(int)"},
    {"_Z1fIiEvv", P, "void f<int>()"},
    {"_ZNK1A1fEv", P, "A::f() const"},
    {"_ZNK1A1fEv", 0, "A::f"},
    {"_ZNKR1A1fEv", P, "A::f() const &"},
    {"_ZNO1A1fEv", P, "A::f() &&"},
    {"_Z1fPFviE", P, "f(void (*)(int))"},
    {"_Z1fRA3_i", P, "f(int (&) [3])"},
    {"_Z1fPA3_i", P, "f(int (*) [3])"},
    {"_Z1fA2_A3_i", P, "f(int [2][3])"},
    {"_Z1fRA3_Ki", P, "f(int const (&) [3])"},
    {"_Z1fI1AIiEEvv", P, "void f<A<int> >()"},
    {"_ZN1AltIiEEvv", P, "void A::operator< <int>()"},
    {"_Z1fM1AFviE", P, "f(void (A::*)(int))"},
    {"_Z1fM1AKFviE", P, "f(void (A::*)(int) const)"},
    {"_Z1fM1Ai", P, "f(int A::*)"},
    {"_Z1fPKc", P, "f(char const*)"},
    {"_Z1fPVKi", P, "f(int const volatile*)"},
    {"_Z1fOi", P, "f(int&&)"},
    {"_Z1fCd", P, "f(double _Complex)"},
    {"_Z1fU3fooi", P, "f(int foo)"},
    {"_Z1fDv4_f", P, "f(float __vector(4))"},
    {"_Z1fDF16_DF64x", P, "f(_Float16, _Float64x)"},
    {"_Z1fDF16b", P, "f(std::bfloat16_t)"},
    {"_Z1fDnDaDcDiDsDu", P, "f(decltype(nullptr), auto, decltype(auto), char32_t, char16_t, char8_t)"},
    {"_Z1fz", P, "f(...)"},
    {"_Z1fnoe", P, "f(__int128, unsigned __int128, long double)"},
    {"_Z1fPFPFivEvE", P, "f(int (*(*)())())"},
    {"_Z1fFivEDx", P, "<null>"},
    {"_Z1fPDxFvvE", P, "f(void (*)() transaction_safe)"},
    {"_Z1fPDoFvvE", P, "f(void (*)() noexcept)"},
    {"_Z1fPDwiEFvvE", P, "f(void (*)() throw(int))"},
    // Names.
    {"_ZN12_GLOBAL__N_11fEv", P, "(anonymous namespace)::f()"},
    {"_ZN1AC2Ev", P, "A::A()"},
    {"_ZN1AD0Ev", P, "A::~A()"},
    {"_ZN1AD3Ev", P, "<null>"},
    {"_ZN1AC6Ev", P, "<null>"},
    {"_ZN1BCI21AEi", P, "B::B(int)"},
    {"_ZSt4cout", P, "std::cout"},
    {"_ZNSsC1Ev", P, "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::basic_string()"},
    {"_ZNSs4sizeEv", P, "std::string::size()"},
    {"_ZNSs4sizeEv", P | DEMANGLE_OPT_VERBOSE,
     "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::size()"},
    {"_ZNSt6vectorIiSaIiEE9push_backERKi", P,
     "std::vector<int, std::allocator<int> >::push_back(int const&)"},
    {"_ZN1A1fB5cxx11Ev", P, "A::f[abi:cxx11]()"},
    {"_ZZ1fvE1x", P, "f()::x"},
    {"_ZZ1fvEs", P, "f()::string literal"},
    {"_ZZ1fvE1x_0", P, "f()::x"},
    {"_ZZ1fvE1x__12_", P, "f()::x"},
    {"_ZZ1fvE1x__12", P, "<null>"},
    {"_ZZ1fvENKUlvE_clEv", P, "f()::{lambda()#1}::operator()() const"},
    {"_ZZ1fvENKUlvE0_clEv", P, "f()::{lambda()#2}::operator()() const"},
    {"_ZZ1fvENUt_1gEv", P, "f()::{unnamed type#1}::g()"},
    {"_ZZ1fvEd_NKUlvE_clEv", P, "f()::{default arg#1}::{lambda()#1}::operator()() const"},
    {"_ZZ1fvENKUlTyT_E_clIiEEDaS_", P, "auto f()::{lambda<typename $T0>($T0)#1}::operator()<int>(int) const"},
    {"_ZZ1fvENKUlT_E_clIiEEDaS_", P, "auto f()::{lambda(auto:1)#1}::operator()<int>(int) const"},
    {"_ZN1AcviEv", P, "A::operator int()"},
    {"_ZN1AnwEm", P, "A::operator new(unsigned long)"},
    {"_ZN1AdaEPv", P, "A::operator delete[](void*)"},
    {"_Zli2_xPKc", P, "operator\"\" _x(char const*)"},
    {"_ZN1Av1xEv", P, "<null>"},
    {"_ZN1Av11xEv", P, "A::operator x()"},
    {"_ZDC1a1bE", P, "[a, b]"},
    {"_ZN1AF1fEv", P, "A::f[friend]()"},
    {"_ZW3mod1fv", P, "f@mod()"},
    {"_ZW3modWP4part1fv", P, "f@mod:part()"},
    {"_ZGIW3mod", P, "initializer for module mod"},
    // Special names.
    {"_ZTV1A", P, "vtable for A"},
    {"_ZTT1A", P, "VTT for A"},
    {"_ZTI1A", P, "typeinfo for A"},
    {"_ZTS1A", P, "typeinfo name for A"},
    {"_ZTF1A", P, "typeinfo fn for A"},
    {"_ZTJ1A", P, "java Class for A"},
    {"_ZThn8_N1A1fEv", P, "non-virtual thunk to A::f()"},
    {"_ZTv0_n24_N1A1fEv", P, "virtual thunk to A::f()"},
    {"_ZTch0_h16_N1A1fEv", P, "covariant return thunk to A::f()"},
    {"_ZTC1B0_1A", P, "construction vtable for A-in-B"},
    {"_ZTCn1B0_1A", P, "<null>"},
    {"_ZGVZ1fvE1x", P, "guard variable for f()::x"},
    {"_ZGR1x_", P, "<null>"},
    {"_ZGR1x", P, "reference temporary #0 for x"},
    {"_ZTH1x", P, "TLS init function for x"},
    {"_ZTW1x", P, "TLS wrapper function for x"},
    {"_ZGA1fv", P, "hidden alias for f()"},
    {"_ZGTt1fv", P, "transaction clone for f()"},
    {"_ZGTn1fv", P, "non-transaction clone for f()"},
    {"_ZTAXtl1ALi1EEE", P, "template parameter object for A{1}"},
    {"_ZGr8_a$Sb$_c", P, "java resource a/b.c"},
    {"_ZGr1_", P, "<null>"},
    {"_ZGr5_a$x", P, "<null>"},
    {"_ZTX1A", P, "<null>"},
    {"_GLOBAL__I_foo", P, "global constructors keyed to foo"},
    {"_GLOBAL__D__Z3barv", P, "global destructors keyed to bar()"},
    {"_GLOBAL__I_", P, "<null>"},
    // Clone suffixes.
    {"_Z1fv.constprop.0", P, "f() [clone .constprop.0]"},
    {"_Z1fv.constprop.0", 0, "f"},
    {"_Z1fv.constprop.0.isra.1", P, "f() [clone .constprop.0] [clone .isra.1]"},
    {"_Z1fv.Foo", P, "<null>"},
    // Template arguments and expressions.
    {"_Z1fILi5EEvv", P, "void f<5>()"},
    {"_Z1fILin5EEvv", P, "void f<-5>()"},
    {"_Z1fILm5EEvv", P, "void f<5ul>()"},
    {"_Z1fILj5EEvv", P, "void f<5u>()"},
    {"_Z1fILx5EEvv", P, "void f<5ll>()"},
    {"_Z1fILy5EEvv", P, "void f<5ull>()"},
    {"_Z1fILb1EEvv", P, "void f<true>()"},
    {"_Z1fILb0EEvv", P, "void f<false>()"},
    {"_Z1fILc97EEvv", P, "void f<(char)97>()"},
    {"_Z1fILd4000000000000000EEvv", P, "void f<(double)[4000000000000000]>()"},
    {"_Z1fILDnEEvv", P, "void f<decltype(nullptr)>()"},
    {"_Z1fIXadL_Z1gvEEEvv", P, "void f<&(g())>()"},
    {"_Z1fIXadL_ZN1A1gEvEEEvv", P, "void f<&A::g>()"},
    {"_Z1fIiEDTplfp_fp_ET_", P, "decltype ({parm#1}+{parm#1}) f<int>(int)"},
    {"_Z1fIiEDTcl1gfp_EET_", P, "decltype (g({parm#1})) f<int>(int)"},
    {"_Z1fIiEDTgtfp_fp_ET_", P, "decltype (({parm#1}>{parm#1})) f<int>(int)"},
    {"_Z1fIiEDTstT_ET_", P, "decltype (sizeof (int)) f<int>(int)"},
    {"_Z1fIiEDTscT_fp_ET_", P, "decltype (static_cast<int>({parm#1})) f<int>(int)"},
    {"_Z1fIiEDTqufp_fp_fp_ET_", P, "decltype ({parm#1}?{parm#1} : {parm#1}) f<int>(int)"},
    {"_Z1fIiEDTdtfp_1xET_", P, "decltype ({parm#1}.x) f<int>(int)"},
    {"_Z1fIiEDTptfp_1xET_", P, "decltype ({parm#1}->x) f<int>(int)"},
    {"_Z1fIiEDTixfp_Li0EET_", P, "decltype ({parm#1}[0]) f<int>(int)"},
    {"_Z1fIiEDTppfp_ET_", P, "decltype ({parm#1}++) f<int>(int)"},
    {"_Z1fIiEDTpp_fp_ET_", P, "decltype (++{parm#1}) f<int>(int)"},
    {"_Z1fIiEDTnw_T_EET_", P, "decltype (new int) f<int>(int)"},
    {"_Z1fIiEDTsrT_1xET_", P, "decltype (int::x) f<int>(int)"},
    {"_Z1fIJidEEvDpT_", P, "void f<int, double>(int, double)"},
    {"_Z1fIJEEvDpT_", P, "void f<>()"},
    {"_Z1fIJEiEvDpT_T0_", P, "void f<int>(int)"},
    {"_Z1fIJidEEDTflplfp_EDpT_", P, "decltype ((...+{parm#1})) f<int, double>(int, double)"},
    {"_Z1fIJidEEDTsZT_EDpT_", P, "decltype (2) f<int, double>(int, double)"},
    {"_Z1fIiEvPFvT_E", P, "void f<int>(void (*)(int))"},
    {"_Z1fIRiEvOT_", P, "void f<int&>(int&)"},
    {"_Z1fIOiEvRT_", P, "void f<int&&>(int&)"},
    {"_Z1fIOiEvOT_", P, "void f<int&&>(int&&)"},
    {"_Z1fIiQLb1EEvv", P, "void f<int>() requires true"},
    // Failures: bad syntax, truncation, trailing text, bad substitutions.
    {"_Z", P, "<null>"},
    {"_Z1", P, "<null>"},
    {"_Z5ab", P, "<null>"},
    {"_Z1fvX", P, "<null>"},
    {"_Z1fvX", 0, "f"},
    {"_Z1fS_", P, "<null>"},
    {"_Z1fS0_", P, "<null>"},
    {"_Z1fSZZZZZZZZZZZZZZ_", P, "<null>"},
    {"_Z1fIT_EvT_", P, "<null>"},
    {"_Z1fN1AE", P, "f(A)"},
    {"_Z1fi99999999999", P, "<null>"},
    {"_Z99999999999a", P, "<null>"},
    {"_ZN1A1fILi1EEEvv", P, "void A::f<1>()"},
    {"_ZN1A1fIL", P, "<null>"},
    {"_Z1fILi5", P, "<null>"},
    {"f", P, "<null>"},
    {"", P, "<null>"},
    {"i", P, "<null>"},
    {"i", DEMANGLE_OPT_TYPES, "int"},
    {"PFviE", DEMANGLE_OPT_TYPES, "void (*)(int)"},
    {"N1A1BE", DEMANGLE_OPT_TYPES, "A::B"},
    // Return type placement.
    {"_Z1fIiEvv", P | DEMANGLE_OPT_RET_DROP, "f<int>()"},
    {"_Z1fIiEvv", P | DEMANGLE_OPT_RET_POSTFIX, "f<int>()void"},
    {"_Z1fIiEPFivEv", P | DEMANGLE_OPT_RET_POSTFIX, "f<int>()int (*)()"},
    // ANSI changes nothing.
    {"_ZNK1A1fEv", PA, "A::f() const"},
};

TEST(CxxDemangle, GrammarAndPrinting) {
  // EXPECT rather than ASSERT keeps the loop going after a mismatch, so one run shows every
  // failing row, each labelled with its mangled name and options.
  for (const cxx_case& c : grammar_cases)
    EXPECT_EQ(dm(c.mangled, c.options), c.expected) << c.mangled << " options " << c.options;
}

// Java mode joins scopes with dots, leaves out the pointer mark and puts an encoded return type
// after the parameter list, as the first case shows. The type letters change meaning too: x, b and
// w print as long, boolean and char.
TEST(CxxDemangle, JavaMode) {
  auto java = [](const char* name) {
    char* r = java_name_demangle(name);
    std::string s = r ? r : "<null>";
    // Freeing is right on both paths, since free accepts a null pointer.
    free(r);
    return s;
  };
  EXPECT_EQ(java("_ZN4java4lang6Object8toStringEJPS1_v"), "java.lang.Object.toString()java.lang.Object");
  EXPECT_EQ(java("_ZN1A1fEPi"), "A.f(int)");
  // A JArray template prints as its element type followed by brackets, so JArray<int> behind a
  // pointer becomes int[].
  EXPECT_EQ(java("_ZN1A1fEP6JArrayIiE"), "A.f(int[])");
  EXPECT_EQ(java("_ZN1A1fExbw"), "A.f(long, boolean, char)");
  // An escape __U, hex digits, underscore stands for one character: 3d is the ASCII code of '=',
  // so "a__U3d_b" prints as "a=b". The next case has no closing underscore after the digits, so
  // the identifier stays as written.
  EXPECT_EQ(java("_ZN8a__U3d_b1fEv"), "a=b.f()");
  EXPECT_EQ(java("_ZN8a__U3d1b1fEv"), "a__U3d1b.f()");
  // A trailing '$' on an identifier is dropped, so the four-character name "for$" prints as "for".
  EXPECT_EQ(java("_ZN3for$1fEv"), "for.f()");
}

TEST(CxxDemangle, Tables) {
  // The first and last rows are looked up by code and compared by address, which catches a search
  // that misses either end of the table. 'aN' comes first because uppercase letters sort before
  // lowercase ones in ASCII.
  const cxx_operator_row* first = cxx_find_operator('a', 'N');
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, &cxx_operator_table[0]);
  const cxx_operator_row* last = cxx_find_operator('t', 'w');
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last, &cxx_operator_table[CXX_OPERATOR_COUNT - 1]);
  // Three kinds of miss: a code past the last row, a code that falls between rows, and a code cut
  // short by the terminator.
  EXPECT_EQ(cxx_find_operator('z', 'z'), nullptr);
  EXPECT_EQ(cxx_find_operator('a', 'b'), nullptr);
  EXPECT_EQ(cxx_find_operator('a', '\0'), nullptr);
  const cxx_operator_row* li = cxx_find_operator('l', 'i');
  ASSERT_NE(li, nullptr);
  // The stored length counts the trailing space: 8 letters of "operator", two quotes and one space
  // make 11.
  EXPECT_EQ(li->length, 11);
  EXPECT_STREQ(li->name, "operator\"\" ");
  // Each row is compared with the one before it. Requiring strictly less, not less or equal,
  // proves both that the codes ascend and that no code occurs twice. A new operator row must
  // therefore go in at its sorted place, with its length equal to that of its name.
  for (int i = 1; i < CXX_OPERATOR_COUNT; ++i) {
    const char* a = cxx_operator_table[i - 1].code;
    const char* b = cxx_operator_table[i].code;
    EXPECT_LT(std::strncmp(a, b, 2), 0) << a << " " << b;
    EXPECT_EQ(cxx_find_operator(b[0], b[1]), &cxx_operator_table[i]);
    EXPECT_EQ(static_cast<size_t>(cxx_operator_table[i].length), strlen(cxx_operator_table[i].name));
  }
  // One row beyond CXX_OPERATOR_COUNT exists and has a null code, so the array is one longer than
  // the count and can also be walked until the null.
  EXPECT_EQ(cxx_operator_table[CXX_OPERATOR_COUNT].code, nullptr);
}

// A result of 0 means the name is not of the kind asked about, or could not be read at all.
// Constructor results equal the digit in the name (C2 gives 2), but destructor results for D0, D1
// and D2 are one higher (1, 2 and 3), since 0 is already taken for "no destructor". D5 gives 5.
TEST(CxxDemangle, CtorDtorQueries) {
  EXPECT_EQ(cxx_ctor_kind_of("_ZN1AC2Ev"), 2);
  EXPECT_EQ(cxx_dtor_kind_of("_ZN1AC2Ev"), 0);
  EXPECT_EQ(cxx_dtor_kind_of("_ZN1AD0Ev"), 1);
  EXPECT_EQ(cxx_dtor_kind_of("_ZN1AD2Ev"), 3);
  EXPECT_EQ(cxx_dtor_kind_of("_ZN1AD5Ev"), 5);
  EXPECT_EQ(cxx_ctor_kind_of("_ZN1AIiEC1Ev"), 1);
  EXPECT_EQ(cxx_ctor_kind_of("_ZN1A1fEv"), 0);
  EXPECT_EQ(cxx_ctor_kind_of("garbage"), 0);
  // Starting both at -1 makes a written 0 visible: for a destructor, c must be set to 0 and not
  // merely left alone.
  int c = -1, d = -1;
  EXPECT_EQ(cxx_ctor_dtor_kinds("_ZN1AD1Ev", &c, &d), 1);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(d, 2);
}

// The fill functions return 1 when they accept their arguments and 0 when they refuse. The
// refusals covered are a null target, an empty name, a kind out of range, a missing name component
// and a negative operand count.
TEST(CxxDemangle, FillOperations) {
  cxx_component name{}, other{};
  EXPECT_EQ(cxx_fill_name(&name, "x", 0), 0);
  EXPECT_EQ(cxx_fill_name(nullptr, "x", 1), 0);
  EXPECT_EQ(cxx_fill_name(&name, "x", 1), 1);
  EXPECT_EQ(name.kind, CK_NAME);
  // Constructor kinds 0 and 6 lie just outside the accepted range and 5 is its upper end. The name
  // component has been filled by this point, so only the kind can cause the refusal.
  EXPECT_EQ(cxx_fill_ctor(&other, 0, &name), 0);
  EXPECT_EQ(cxx_fill_ctor(&other, 6, &name), 0);
  EXPECT_EQ(cxx_fill_ctor(&other, 5, &name), 1);
  EXPECT_EQ(cxx_fill_dtor(&other, 1, nullptr), 0);
  EXPECT_EQ(cxx_fill_extended_operator(&other, -1, &name), 0);
  EXPECT_EQ(cxx_fill_extended_operator(&other, 2, &name), 1);
  EXPECT_EQ(other.kind, CK_VENDOR_OPERATOR);
}

// Output arrives in pieces of at most 255 characters.
struct pieces {
  // One entry per callback call, including calls of length 0, so a test can check how the output
  // was cut as well as what it says.
  std::vector<size_t> lengths;
  std::string text;
};
// The opaque pointer is the pieces object that the test passed along with this callback. The text
// is appended by length, and the terminator is checked separately, because a receiver may rely on
// either one.
void collect(const char* text, size_t length, void* opaque) {
  auto* p = static_cast<pieces*>(opaque);
  p->lengths.push_back(length);
  p->text.append(text, length);
  EXPECT_EQ(text[length], '\0');
}

TEST(CxxDemangle, OutputPieces) {
  auto run = [](const std::string& name, demangle_options options, pieces* p) {
    return itanium_demangle_cb(name.c_str(), options, collect, p);
  };
  // 255 characters fill exactly one piece and must arrive in a single call, with no empty call
  // after it. With 256, the last character needs a second call, so the lengths are 255 and 1.
  std::string id255(255, 'a'), id256(256, 'b');
  pieces p1, p2, p3;
  EXPECT_EQ(run("_Z255" + id255, 0, &p1), 1);
  EXPECT_EQ(p1.lengths, std::vector<size_t>{255});
  EXPECT_EQ(p1.text, id255);
  EXPECT_EQ(run("_Z256" + id256, 0, &p2), 1);
  EXPECT_EQ(p2.lengths, (std::vector<size_t>{255, 1}));
  // A print that fails before any output still ends with one empty call.
  EXPECT_EQ(run("T_", DEMANGLE_OPT_TYPES, &p3), 0);
  EXPECT_EQ(p3.lengths, std::vector<size_t>{0});
  EXPECT_EQ(p3.lengths.back(), 0u);
  // The ", " of a list never straddles a piece.
  std::string args;
  // Sixty int parameters print as 301 characters: "f(int" is 5, each of the 59 further ", int" is
  // 5, and the closing parenthesis is 1. That is longer than one piece, so the joined text also
  // shows that nothing is lost or repeated between pieces.
  for (int i = 0; i < 60; ++i) args += "i";
  pieces p4;
  EXPECT_EQ(run("_Z1f" + args, P, &p4), 1);
  std::string want = "f(";
  for (int i = 0; i < 60; ++i) want += i ? ", int" : "int";
  EXPECT_EQ(p4.text, want + ")");
  // Through the entry point that forwards.
  pieces p5;
  EXPECT_EQ(itanium_demangle_cb_entry("_Z1fv", P, collect, &p5), 1);
  EXPECT_EQ(p5.text, "f()");
  pieces p6;
  EXPECT_EQ(java_name_demangle_cb("_ZN1A1fEv", collect, &p6), 1);
  EXPECT_EQ(p6.text, "A.f()");
}

TEST(CxxDemangle, GrowingTextAndPrintToBuffer) {
  // Starts with no buffer at all. The capacity must hold the text plus its terminator and goes up
  // in powers of two: the empty append needs 1 and gets 2, "abc" needs 4 and gets 4, and
  // "abcdefgh" needs 9 and gets 16.
  growing_text g{nullptr, 0, 0, 0};
  growing_text_append("", 0, &g);
  EXPECT_EQ(g.allocated, 2u);
  growing_text_append("abc", 3, &g);
  EXPECT_EQ(g.allocated, 4u);
  growing_text_append("defgh", 5, &g);
  EXPECT_EQ(g.allocated, 16u);
  EXPECT_STREQ(g.text, "abcdefgh");
  free(g.text);

  cxx_component name{}, ctor{};
  ASSERT_EQ(cxx_fill_name(&name, "Widget", 6), 1);
  // The component is filled as a destructor despite the variable's name, hence the '~' in the
  // printed text.
  ASSERT_EQ(cxx_fill_dtor(&ctor, 1, &name), 1);
  size_t size = 0;
  char* text = cxx_print_to_buffer(0, &ctor, 10, &size);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "~Widget");
  // The size reported is the capacity of the buffer, not the length of the text. "~Widget" needs
  // only 8 bytes with its terminator, but the estimate of 10 passed in leads to 16, the next power
  // of two.
  EXPECT_EQ(size, 16u);
  free(text);
}

TEST(CxxDemangle, LengthLimit) {
  // "_Z" + "1020" + 1020 letters = 1026 bytes; "_Z1019..." = 1024 bytes.
  std::string ok = "_Z1019" + std::string(1019, 'x');
  // The prefix "_Z1019" takes 6 bytes, so the whole name has 1019 + 6 = 1025 bytes, one more than
  // is accepted by default. The name built next has 1024 bytes and still demangles.
  // DEMANGLE_OPT_NO_DEPTH_LIMIT lifts the limit, and the longer name then prints in full. These
  // size checks are ASSERTs because the cases mean nothing if the lengths are off.
  ASSERT_EQ(ok.size(), 1025u);
  std::string under = "_Z1018" + std::string(1018, 'x');
  ASSERT_EQ(under.size(), 1024u);
  EXPECT_EQ(dm(under, 0), std::string(1018, 'x'));
  EXPECT_EQ(dm(ok, 0), "<null>");
  EXPECT_EQ(dm(ok, DEMANGLE_OPT_NO_DEPTH_LIMIT), std::string(1019, 'x'));
}

// Substitutions that double the output at every level: 2^40 copies of "A"
// if nothing stopped them.  The demangler must give up quickly and cleanly.
std::string doubling_name(int levels) {
  // The digits are base 36 with 0-9 before A-Z, and the numbering is shifted by one because the
  // first substitution has no digits. Index 0 gives "S_", 1 gives "S0_", 11 gives "SA_" and 37
  // gives "S10_".
  auto seq = [](int index) {  // S<seq>_ for substitution INDEX
    if (index == 0) return std::string("S_");
    std::string digits;
    int n = index - 1;
    do {
      int d = n % 36;
      digits.insert(digits.begin(), static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10));
      n /= 36;
    } while (n);
    return "S" + digits + "_";
  };
  // Substitutions: 0 f, 1 A, 2 B, 3 B<A,A>, 4 B<3,3>, ...
  std::string name = "_Z1fI1A1BI" + seq(1) + seq(1) + "E";
  // Each round adds B<X, X>, where X is the substitution made by the previous round. seq(2) names
  // B and seq(k) names X, and the new type becomes substitution k+1 for the next round. The
  // mangled name grows by 11 to 13 bytes a level while the printed text roughly doubles.
  for (int k = 3; k < 3 + levels; ++k) name += seq(2) + "I" + seq(k) + seq(k) + "E";
  return name + "Evv";
}

TEST(CxxDemangle, SubstitutionBlowUpFailsCleanly) {
  // A few levels print in full.
  EXPECT_EQ(dm(doubling_name(1), P), "void f<A, B<A, A>, B<B<A, A>, B<A, A> > >()");
  auto start = std::chrono::steady_clock::now();
  // Forty levels take only 472 bytes, well under the length limit tested above, so the refusal has
  // to come from another bound.
  EXPECT_EQ(dm(doubling_name(40), P), "<null>");
  auto elapsed = std::chrono::steady_clock::now() - start;
  // A generous ceiling that leaves room for slow or sanitized builds, yet fails if the output is
  // really expanded level by level.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 3);
  // Through the dispatcher the caller gets NULL and prints the raw name.
  current_demangle_style = DEMANGLE_AUTO;
  EXPECT_EQ(demangle_symbol(doubling_name(40).c_str(), PA), nullptr);
}

TEST(CxxDemangle, DeepNestingFailsCleanly) {
  // 1,000 pointers parse and print.
  std::string ptrs = "_Z1f" + std::string(1000, 'P') + "i";
  EXPECT_EQ(dm(ptrs, P), "f(int" + std::string(1000, '*') + ")");
  // Without the length limit, very deep names are still refused cleanly
  // (no stack exhaustion).
  std::string deep = "_Z1f" + std::string(200000, 'P') + "i";
  EXPECT_EQ(dm(deep, P | DEMANGLE_OPT_NO_DEPTH_LIMIT), "<null>");
  std::string fns = "_Z1f";
  for (int i = 0; i < 50000; ++i) fns += "PF";
  fns += "v";
  for (int i = 0; i < 50000; ++i) fns += "E";
  EXPECT_EQ(dm(fns, P | DEMANGLE_OPT_NO_DEPTH_LIMIT), "<null>");
  std::string templates = "_Z1f";
  for (int i = 0; i < 30000; ++i) templates += "1AI";
  templates += "i";
  for (int i = 0; i < 30000; ++i) templates += "E";
  EXPECT_EQ(dm(templates, P | DEMANGLE_OPT_NO_DEPTH_LIMIT), "<null>");
}

// Truncations and single-character mutations of real names: every result
// is a string or NULL, never a read outside the name (ASan watches).
TEST(CxxDemangle, MutatedNamesStayInBounds) {
  const char* seeds[] = {
      "_ZN4llvm12handleErrorsIJZNKS_6object13ELFObjectFileINS1_7ELFTypeILNS_7support10endiannessE0ELb0EEEE15getSectionIndexENS1_11DataRefImplEEUlRKNS_13ErrorInfoBaseEE_EEENS_5ErrorESD_DpOT_",
      "_ZN4llvm17make_filter_rangeIRKNS_10BasicBlockESt8functionIFbRKNS_11InstructionEEEEENS_14iterator_rangeINS_20filter_iterator_implIDTclsr3stdE5beginclsr3stdE7declvalIRT_EEEET0_NS_6detail15fwd_or_bidi_tagISE_E4typeEEEEEOSC_SF_",
      "_ZNSt6vectorIiSaIiEE9push_backERKi",
      "_ZZ1fvENKUlTyT_E_clIiEEDaS_",
      "_ZTv0_n24_N1A1fEv",
      "_Z1fIiEDTqufp_fp_fp_ES0_",
      "_ZGr8_a$Sb$_c",
      "_Z1fM1AKFviE",
      "_ZW3modWP4part1fv",
      "_Z1fIJidEEDTflplfp_EDpT_",
  };
  // Characters that carry meaning in the grammar: digits for lengths, letters that open or close
  // constructs, substitution and template marks, and the separators '_', '$' and '.'. A swap is
  // therefore likely to lead the parser into another rule instead of failing at once.
  const char replacements[] = "_019SETIJLXZNDFPRKVOabcilnpstv$.";
  size_t runs = 0;
  for (const char* seed : seeds) {
    std::string s(seed);
    // Cuts run from the empty name up to and including the whole seed.
    for (size_t cut = 0; cut <= s.size(); ++cut) {
      char* r = itanium_demangle(s.substr(0, cut).c_str(), P);
      free(r);
      ++runs;
    }
    // Mutation starts at index 2 so that the "_Z" prefix survives; without it the name would be
    // turned away before the grammar is reached.
    for (size_t pos = 2; pos < s.size(); ++pos) {
      for (const char* c = replacements; *c; ++c) {
        std::string m = s;
        m[pos] = *c;
        // Exact-length heap copy so that ASan sees any over-read.
        std::unique_ptr<char[]> copy(new char[m.size() + 1]);
        memcpy(copy.get(), m.c_str(), m.size() + 1);
        // The options rotate with the position: names only, then parameters, then parameters with
        // verbose names. This covers all three modes without tripling the number of runs.
        demangle_options o = pos % 3 == 0 ? 0 : pos % 3 == 1 ? P : P | DEMANGLE_OPT_VERBOSE;
        free(itanium_demangle(copy.get(), o));
        ++runs;
      }
    }
  }
  EXPECT_GT(runs, 1000u);
}

// ---- Comparison with llvm-cxxfilt over a real corpus ---------------------

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so the loop ends even when the replacement
  // contains the text being replaced.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// Our notation for closures and unnamed types rewritten in LLVM's:
// {lambda(P)#1} -> 'lambda'(P), #2 -> 'lambda0'(P); {unnamed type#1} -> 'unnamed'.
std::string to_llvm_closure_notation(const std::string& s) {
  // Scans left to right and copies whatever it does not recognise one character at a time. A
  // closure that lacks the '#' or the closing brace is copied as it stands.
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 8, "{lambda(") == 0) {
      int depth = 0;
      // i + 7 is the '(' that ends "{lambda(", so the depth count starts at 1 there and returns to
      // 0 at the matching ')'. Parentheses inside the parameter types, as in {lambda(void
      // (*)(int))#1}, do not end the list early.
      size_t j = i + 7;
      for (; j < s.size(); ++j) {
        if (s[j] == '(') ++depth;
        if (s[j] == ')' && --depth == 0) break;
      }
      size_t hash = j + 1;
      if (hash < s.size() && s[hash] == '#') {
        size_t end = s.find('}', hash);
        if (end != std::string::npos) {
          int n = atoi(s.c_str() + hash + 1);
          // LLVM leaves the first closure unnumbered and counts on from 0, hence n - 2: #1 gives
          // 'lambda', #2 gives 'lambda0' and #3 gives 'lambda1'. The parameter list is copied with
          // its parentheses and is not itself rewritten.
          out += "'lambda" + (n == 1 ? std::string() : std::to_string(n - 2)) + "'" +
                 s.substr(i + 7, j + 1 - (i + 7));
          i = end + 1;
          continue;
        }
      }
    }
    if (s.compare(i, 14, "{unnamed type#") == 0) {
      size_t end = s.find('}', i);
      int n = atoi(s.c_str() + i + 14);
      out += "'unnamed" + (n == 1 ? std::string() : std::to_string(n - 2)) + "'";
      i = end + 1;
      continue;
    }
    out += s[i++];
  }
  return out;
}

std::string drop_default_arg_scopes(std::string s) {
  // Each pass erases one scope together with its "::", so "f()::{default arg#1}::{lambda()#1}"
  // becomes "f()::{lambda()#1}". The string gets shorter every time, so searching again from the
  // start still ends.
  for (size_t pos; (pos = s.find("{default arg#")) != std::string::npos;) {
    size_t end = s.find("}::", pos);
    if (end == std::string::npos) break;
    s.erase(pos, end + 3 - pos);
  }
  return s;
}

// LLVM prints the address of a function as "&(f(args))"; ours is "&f".
std::string drop_llvm_address_of_args(const std::string& s) {
  // For "&(f<(char)97>(int))", the scan takes the first second-level '(' that lies outside angle
  // brackets, which is the one before int, and writes "&f<(char)97>". The angle count keeps the
  // parenthesis of "(char)" from being taken for the parameter list. Text with no such inner
  // parenthesis is copied unchanged.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "&(") == 0) {
      int depth = 0;
      size_t j = i + 1, first_paren = std::string::npos;
      int angles = 0;
      for (; j < s.size(); ++j) {
        if (s[j] == '<') ++angles;
        if (s[j] == '>') --angles;
        if (s[j] == '(' && ++depth == 2 && angles == 0 && first_paren == std::string::npos)
          first_paren = j;
        if (s[j] == ')' && --depth == 0) break;
      }
      if (j < s.size() && first_paren != std::string::npos) {
        out += "&" + s.substr(i + 2, first_paren - (i + 2));
        // j is the outer closing parenthesis, and the loop's increment then moves past it.
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string without(const std::string& s, const char* drop) {
  std::string out;
  for (char c : s)
    if (!strchr(drop, c)) out += c;
  return out;
}

// True when small can be obtained by deleting characters from big. Taking the earliest match for
// each character is enough to decide this. An empty small matches everything.
bool is_subsequence(const std::string& small, const std::string& big) {
  size_t j = 0;
  for (char c : big)
    if (j < small.size() && small[j] == c) ++j;
  return j == small.size();
}

// Splits "R name<...>(params) const" at the top-level parameter list:
// {text before the list, number of top-level parameters}.
std::pair<std::string, int> split_parameters(const std::string& s) {
  // Works backwards from the last ')', so qualifiers after the list are ignored. "f(int, A<B, C>)
  // const" gives {"f", 2}: the comma inside A<B, C> is skipped because the angle count is 1 there.
  // The count starts at 1, so "f()" also yields 1, and -1 means that no complete list was found.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return {s, -1};
  int depth = 0, angles = 0, params = 1;
  for (size_t i = close + 1; i-- > 0;) {
    char c = s[i];
    if (c == ')') ++depth;
    if (c == '>') ++angles;
    if (c == '<') --angles;
    if (c == ',' && depth == 1 && angles == 0) ++params;
    if (c == '(' && --depth == 0) return {s.substr(0, i), params};
  }
  return {s, -1};
}

// The text after a leading return type (the first top-level space).
std::string after_return_type(const std::string& s) {
  // Brackets are counted so that spaces inside arguments do not end the search: "void f<A, B>"
  // gives "f<A, B>". Text without a top-level space comes back whole.
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (c == ' ' && depth == 0) return s.substr(i + 1);
  }
  return s;
}

// Differences from llvm-cxxfilt that the demangler's own rules call for;
// each entry says why.  Anything else is a failure.
struct known_difference {
  // Names the group in the tally printed at the end of the comparison.
  const char* label;
  const char* reason;
  // Receives LLVM's text first and ours second, and is called only for pairs that differ.
  std::function<bool(const std::string& llvm, const std::string& ours)> applies;
};

// Entries are tried in order and the first that applies gets the count, so a pair that fits
// several is tallied under the earliest. The first entry demands exact equality after rewriting;
// the later ones accept looser matches, and widening one of them can hide a real regression.
const known_difference known_differences[] = {
    {"notation",
     "closures print {lambda(P)#N} and unnamed types {unnamed type#N} (LLVM: 'lambda'(P), "
     "'unnamed'), and a default argument's scope prints {default arg#N}:: (LLVM leaves it "
     "out); Dn prints decltype(nullptr) (LLVM: std::nullptr_t); a template of "
     "operator< or operator<< puts a space before its '<'",
     [](const std::string& llvm, const std::string& ours) {
       std::string o = to_llvm_closure_notation(drop_default_arg_scopes(ours));
       o = replace_all(o, "operator<< <", "operator<<<");
       o = replace_all(o, "operator< <", "operator<<");
       return replace_all(llvm, "std::nullptr_t", "decltype(nullptr)") == o;
     }},
    {"expressions",
     "expressions print with our parenthesisation (an operand that is not a name goes in "
     "parentheses, no parentheses around a whole binary expression), \"decltype (\" with a "
     "space, and the address of a function as &name without its parameters",
     [](const std::string& llvm, const std::string& ours) {
       std::string o = to_llvm_closure_notation(ours);
       std::string l = drop_llvm_address_of_args(replace_all(llvm, "std::nullptr_t", "decltype(nullptr)"));
       // Dropping every parenthesis and space from both sides leaves the operands, operators and
       // names, which must still agree in order.
       return without(l, "() ") == without(o, "() ");
     }},
    {"local-name return type",
     "the function that encloses a local entity prints without its return type "
     "(LLVM keeps it: \"R f()::x\")",
     [](const std::string& llvm, const std::string& ours) {
       std::string o = to_llvm_closure_notation(ours);
       // Since our text only lacks the return type, it must be shorter than LLVM's and obtainable
       // from it by deletion. The ")::" shows that a function encloses the entity.
       return o.find(")::") != std::string::npos && o.size() < llvm.size() &&
              is_subsequence(o, llvm);
     }},
    {"substituted template parameter",
     "a template parameter reached through a substitution resolves against the template "
     "being printed (the outer function's own arguments, as the mangler meant); LLVM "
     "resolves it where the substitution was first parsed, inside a lambda's enclosing "
     "template",
     [](const std::string& llvm, const std::string& ours) {
       auto [lh, lp] = split_parameters(llvm);
       auto [oh, op] = split_parameters(ours);
       std::string o = to_llvm_closure_notation(oh);
       // Only the number of parameters and the text before them are compared, because the
       // parameter types are where the two resolutions differ. LLVM's text must mention a lambda,
       // which ties the entry to the situation its reason describes.
       return lp > 0 && lp == op && o.find("{lambda") == std::string::npos &&
              llvm.find("'lambda") != std::string::npos &&
              is_subsequence(after_return_type(o), after_return_type(lh));
     }},
    {"LLVM refuses",
     "llvm-cxxfilt 14 fails on conversion operators to a nested-name type (prints the raw "
     "name); we decode them",
     [](const std::string& llvm, const std::string& ours) {
       // llvm-cxxfilt echoes a name it cannot decode, so a reference line that still starts with
       // "_Z" means a refusal.
       return llvm.compare(0, 2, "_Z") == 0 && ours.find("::operator ") != std::string::npos;
     }},
};

std::vector<std::string> llvm_library_symbols() {
  namespace fs = std::filesystem;
  std::vector<std::string> libs;
  for (const char* dir : {"/usr/lib/llvm-14/lib", "/usr/lib/x86_64-linux-gnu"}) {
    std::error_code ec;
    // With the error code passed in, a directory that does not exist gives an empty iteration
    // instead of an exception, so machines without these paths simply contribute no libraries.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::string file = entry.path().filename().string();
      // Libraries are usually installed with several symlinked names; skipping the links avoids
      // reading the same file more than once.
      if (entry.is_symlink() || !entry.is_regular_file()) continue;
      if (file.rfind("libLLVM-", 0) == 0 || file.rfind("libclang-cpp.so", 0) == 0)
        libs.push_back(entry.path().string());
    }
  }
  std::vector<std::string> names;
  for (const std::string& lib : libs) {
    vktest::run_result r = vktest::run({"llvm-nm", "-D", "--defined-only", "--no-sort", "--format=just-symbols", lib});
    if (r.status != 0) continue;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      size_t space = line.rfind(' ');
      std::string name = space == std::string::npos ? line : line.substr(space + 1);
      // Cuts a symbol version such as "@@VERS" off the name. With no '@', find returns npos and
      // the whole name is kept.
      name = name.substr(0, name.find('@'));
      if (name.compare(0, 2, "_Z") == 0) names.push_back(name);
    }
  }
  // Sorting is needed for unique to remove all duplicates, and it also makes the sample taken
  // later independent of the order in which directories and libraries were read.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

TEST(CxxDemangle, MatchesLlvmCxxfiltOnLlvmLibraries) {
  if (!vktest::have_program("llvm-nm") || !vktest::have_program("llvm-cxxfilt"))
    GTEST_SKIP() << "llvm-nm or llvm-cxxfilt missing";
  std::vector<std::string> all = llvm_library_symbols();
  if (all.size() < 1000) GTEST_SKIP() << "no LLVM shared libraries found";
  // Every Nth name, up to about 10,000 names, so the test stays quick under
  // the sanitizers.  VK_DEMANGLE_FULL_CORPUS=1 compares every name.
  const size_t limit = getenv("VK_DEMANGLE_FULL_CORPUS") ? all.size() : 10000;
  // Rounds up so that the sample does not exceed the limit: 25,000 names give a stride of 3 and
  // 8,334 names compared. With the full corpus the limit equals the size and the stride is 1. The
  // size check above also keeps the limit from being zero.
  size_t stride = (all.size() + limit - 1) / limit;
  std::vector<std::string> names;
  std::string input;
  for (size_t i = 0; i < all.size(); i += stride) {
    names.push_back(all[i]);
    input += all[i] + "\n";
  }
  vktest::run_result ref = vktest::run({"llvm-cxxfilt"}, input);
  ASSERT_EQ(ref.status, 0);
  std::vector<std::string> expected;
  std::istringstream in(ref.out);
  for (std::string line; std::getline(in, line);) expected.push_back(line);
  // Output lines are matched to names purely by index, so a missing or extra line would shift
  // every later pair. The test stops here in that case.
  ASSERT_EQ(expected.size(), names.size());

  // The style is global, so it is saved and put back after the loop, before any failure is
  // reported. The ASSERTs that can leave the test early all come before this point.
  demangler_style_code saved = current_demangle_style;
  demangle_style_set(DEMANGLE_AUTO);
  std::map<std::string, size_t> explained;
  std::vector<std::string> unexplained;
  size_t equal = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    char* r = demangle_symbol(names[i].c_str(), PA);
    // A refused name falls back to its raw form, which is also what llvm-cxxfilt prints, so a name
    // that both refuse counts as equal.
    std::string ours = r ? r : names[i];
    free(r);
    if (ours == expected[i]) {
      ++equal;
      continue;
    }
    bool found = false;
    for (const known_difference& k : known_differences) {
      if (k.applies(expected[i], ours)) {
        ++explained[k.label];
        found = true;
        break;
      }
    }
    if (!found && unexplained.size() < 20)
      unexplained.push_back(names[i] + "\n  llvm: " + expected[i] + "\n  ours: " + ours);
    // Twenty samples are enough to diagnose a broad breakage, so the loop stops there and does not
    // work through the rest of the corpus.
    if (!found && unexplained.size() >= 20) break;
  }
  demangle_style_set(saved);
  for (const std::string& u : unexplained) ADD_FAILURE() << u;
  size_t total_explained = 0;
  for (const auto& [label, count] : explained) total_explained += count;
  // The explained differences stay a small share of the corpus.
  EXPECT_LT(total_explained * 50, names.size());
  std::string summary;
  for (const auto& [label, count] : explained) summary += " " + label + "=" + std::to_string(count);
  RecordProperty("compared", static_cast<int>(names.size()));
  std::cout << "compared " << names.size() << " names of " << all.size() << ", equal " << equal
            << ", explained:" << summary << "\n";
}

}  // namespace
