// D symbol decoding: the forms of the mangling grammar, failures, and the
// limits on nesting and back-reference expansion.  llvm-cxxfilt 14 decodes
// only "_Dmain" among D names, so the expected texts follow the grammar's
// printing rules directly.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/demangle.h"
#include "support/demangle_d.h"

namespace {

std::string dem(const std::string& name) {
  char* r = d_language_demangle(name.c_str(), 0);
  if (r == nullptr) return "(null)";
  std::string s(r);
  free(r);
  return s;
}

struct d_case {
  const char* mangled;
  const char* expected;
};

const d_case forms[] = {
    // Qualified names, special names.
    {"_Dmain", "D main"},
    {"_D3foo3bari", "foo.bar"},
    {"_D3foo3barZ", "foo.bar"},
    {"_D3foo03bari", "foo.bar"},       // anonymous part
    {"_D3foo5__S123bari", "foo.bar"},  // placeholder parent
    {"_D3foo3Bar6__initZ", "initializer for foo.Bar"},
    {"_D3foo3Bar6__vtblZ", "vtable for foo.Bar"},
    {"_D3foo3Bar7__ClassZ", "ClassInfo for foo.Bar"},
    {"_D3foo3Bar11__InterfaceZ", "Interface for foo.Bar"},
    {"_D3foo12__ModuleInfoZ", "ModuleInfo for foo"},
    {"_D3foo3Bar6__ctorMFZC3foo3Bar", "foo.Bar.this()"},
    {"_D3foo3Bar6__dtorMFZv", "foo.Bar.~this()"},
    {"_D3foo3Bar10__postblitMFZv", "foo.Bar.this(this)"},
    // Functions: parameters, storage classes, variadics, this modifiers.
    {"_D3foo3barFiZv", "foo.bar(int)"},
    {"_D3foo3barFNaNbiZv", "foo.bar(int)"},
    {"_D3foo3Bar3bazMxFZi", "foo.Bar.baz() const"},
    {"_D3foo3Bar3bazMOxFZv", "foo.Bar.baz() shared const"},
    {"_D3foo3Bar3bazMNgyFZv", "foo.Bar.baz() inout immutable"},
    {"_D8demangle4testFaibZv", "demangle.test(char, int, bool)"},
    {"_D8demangle4testFhgstkmlZv", "demangle.test(ubyte, byte, short, ushort, uint, ulong, long)"},
    {"_D8demangle4testFfdeopjqrcuwnZv",
     "demangle.test(float, double, real, ifloat, idouble, ireal, cfloat, cdouble, creal, wchar, dchar, "
     "typeof(null))"},
    {"_D8demangle4testFzizkZv", "demangle.test(cent, ucent)"},
    {"_D8demangle4testFIiJiKiLiMiNkiIKiZv",
     "demangle.test(in int, out int, ref int, lazy int, scope int, return int, in ref int)"},
    {"_D8demangle4testFiXv", "demangle.test(int...)"},
    {"_D8demangle4testFiYv", "demangle.test(int, ...)"},
    {"_D8demangle4testFYv", "demangle.test(...)"},
    // Types.
    {"_D8demangle4testFAiG4aHiaZv", "demangle.test(int[], char[4], char[int])"},
    {"_D8demangle4testFPixiyiOiZv", "demangle.test(int*, const(int), immutable(int), shared(int))"},
    {"_D8demangle4testFNgiNhG4iNnZv", "demangle.test(inout(int), __vector(int[4]), typeof(*null))"},
    {"_D8demangle4testFC6ObjectS3foo3BarE3foo1ET3foo1TZv", "demangle.test(Object, foo.Bar, foo.E, foo.T)"},
    {"_D8demangle4testFB2iaB0Zv", "demangle.test(Tuple!(int, char), Tuple!())"},
    // Function and delegate types.
    {"_D8demangle4testFPFiZvZv", "demangle.test(void(int) function)"},
    {"_D8demangle4testFFiZvZv", "demangle.test(void(int) function)"},
    {"_D8demangle4testFDFNaNbNiiZvZv", "demangle.test(void(int) pure nothrow @nogc delegate)"},
    {"_D8demangle4testFDxFZvZv", "demangle.test(void() delegate const)"},
    {"_D8demangle4testFPFNcNdNeNfNjNlNmZiZv",
     "demangle.test(int() ref @property @trusted @safe return scope @live function)"},
    {"_D3foo3barFPUZvPWZvPVZvPRZvZv",
     "foo.bar(extern(C) void() function, extern(Windows) void() function, extern(Pascal) void() function, "
     "extern(C++) void() function)"},
    // Back references: an identifier, a type, a delegate's function type.
    {"_D3foo3BarQiFZv", "foo.Bar.foo()"},
    {"_D8demangle4testFS3foo3BarQjZv", "demangle.test(foo.Bar, foo.Bar)"},
    {"_D8demangle4testFDFiZvDQfZv", "demangle.test(void(int) delegate, void(int) delegate)"},
    // Templates: types, values, symbols, external names, explicit lengths.
    {"_D3foo__T3BarTiZ3bazFZv", "foo.Bar!(int).baz()"},
    {"_D3foo10__T3BarTiZ3bazFZv", "foo.Bar!(int).baz()"},
    {"_D3foo__T3BarTiTAyaZ1xi", "foo.Bar!(int, immutable(char)[]).x"},
    {"_D3foo__T3BarVi42Z1xi", "foo.Bar!(42).x"},
    {"_D3foo__T3BarViN5Z1xi", "foo.Bar!(-5).x"},
    {"_D3foo__T3BarVii7Z1xi", "foo.Bar!(7).x"},
    {"_D3foo__T3BarVbi1Vbi0Z1xi", "foo.Bar!(true, false).x"},
    {"_D3foo__T3BarVai10Z3bazFZv", "foo.Bar!('\\x0a').baz()"},
    {"_D3foo__T3BarVai65Z1xi", "foo.Bar!('A').x"},
    {"_D3foo__T3BarVui65Z3bazFZv", "foo.Bar!('\\u0041').baz()"},
    {"_D3foo__T3BarVwi65Z1xi", "foo.Bar!('\\U00000041').x"},
    {"_D3foo__T3BarVmi5Z3bazFZv", "foo.Bar!(5uL).baz()"},
    {"_D3foo__T3BarVki5VlN5Vti5Z1xi", "foo.Bar!(5u, -5L, 5u).x"},
    {"_D3foo__T3BarVli99999999999999999999Z1xi", "foo.Bar!(99999999999999999999L).x"},
    {"_D3foo__T3BarVAyaa3_616263Z1xi", "foo.Bar!(\"abc\").x"},
    {"_D3foo__T3BarVAyaa6_090a0b0c0d01Z1xi", "foo.Bar!(\"\\t\\n\\v\\f\\r\\x01\").x"},
    {"_D3foo__T3BarVAywd1_41VAyuw1_42Z1xi", "foo.Bar!(\"A\"d, \"B\"w).x"},
    {"_D3foo__T3BarVAiA2i1i2Z1xi", "foo.Bar!([1, 2]).x"},
    {"_D3foo__T3BarVAiA0Z1xi", "foo.Bar!([]).x"},
    {"_D3foo__T3BarVHiiA1i1i2Z1xi", "foo.Bar!([1:2]).x"},
    {"_D3foo__T3BarVS3foo1SS2i1i2Z1xi", "foo.Bar!(foo.S(1, 2)).x"},
    {"_D3foo__T3BarVdeA8P3Z1xi", "foo.Bar!(0xA.8p3).x"},
    {"_D3foo__T3BarVdeNAPN1VdeNANVdeINFVdeNINFZ1xi", "foo.Bar!(-0xA.p-1, NaN, Inf, -Inf).x"},
    {"_D3foo__T3BarVqc1P0cN2PN1Z1xi", "foo.Bar!(0x1.p0+-0x2.p-1i).x"},
    {"_D3foo__T3BarVPvnZ1xi", "foo.Bar!(null).x"},
    {"_D3foo__T3BarVPFZvf_D3foo3bazFZvZ1xi", "foo.Bar!(foo.baz()).x"},
    {"_D3foo__T3BarS3bazZ1xi", "foo.Bar!(baz).x"},
    {"_D3foo__T3BarS83foo3barZ1xi", "foo.Bar!(foo.bar).x"},
    {"_D3foo__T3BarS_D3foo3barFiZvZ1xi", "foo.Bar!(foo.bar(int)).x"},
    {"_D3foo__T3BarX3abcZ1xi", "foo.Bar!(abc).x"},
    {"_D3foo__T3BarHTiZ1xi", "foo.Bar!(int).x"},
    {"_D3foo__T3BarTS__T3BazTiZZ1xi", "foo.Bar!(Baz!(int)).x"},
    {"_D3foo__U3BarTiZ1xi", "foo.Bar!(int).x"},
};

TEST(DDemangle, Forms) {
  for (const d_case& c : forms) EXPECT_EQ(dem(c.mangled), c.expected) << c.mangled;
}

TEST(DDemangle, Failures) {
  const char* cases[] = {
      "_D",
      "_Dmai",
      "foo",
      "_Z3foov",
      "_D3foo3bariX",        // trailing bytes
      "_D3foo3barFiZvX",     // trailing bytes after a function
      "_D4294967296a",       // length beyond 32 bits
      "_D3fooFB4294967296iZv",
      "_D4294967295a",       // length past the end of the name
      "_D3foo11__T3BarTiZ3bazFZv",  // template shorter than its length
      "_D3fooFAQbZv",        // type back reference into itself
      "_D3fooQzZ",           // identifier back reference before the start
      "_D3fooFQaZv",         // back reference number 0
      "_D3foo3barFzxZv",     // unknown "z" type
      "_D3foo3barFNxiZv",    // unknown "N" type
      "_D3foo__T3BarVdeNAZ1xi",   // real without "P"
      "_D3foo__T3BarVAyaa2_61Z1xi",  // string shorter than its length
      "_D3foo__T3Bar",       // template cut short
      "_D3foo__T03BarZ1xi",  // template name starting with "0"
  };
  for (const char* c : cases) EXPECT_EQ(dem(c), "(null)") << c;
  EXPECT_EQ(d_language_demangle(nullptr, 0), nullptr);
}

// Back reference operand: base 26, upper-case digits then a lower-case last one.
std::string b26(size_t n) {
  std::string s(1, static_cast<char>('a' + n % 26));
  for (n /= 26; n > 0; n /= 26) s.insert(s.begin(), static_cast<char>('A' + n % 26));
  return s;
}

TEST(DDemangle, DepthLimit) {
  auto pointers = [](int n) { return "_D3fooF" + std::string(n, 'P') + "iZv"; };
  EXPECT_EQ(dem(pointers(500)), "foo(int" + std::string(500, '*') + ")");
  EXPECT_EQ(dem(pointers(D_DEMANGLE_MAX_DEPTH)), "(null)");
  EXPECT_EQ(dem(pointers(200000)), "(null)");
  std::string templates = "_D3foo";
  for (int i = 0; i < 3000; i++) templates += "__T3Bar";
  EXPECT_EQ(dem(templates + "Z1xi"), "(null)");
}

TEST(DDemangle, BackReferencesCannotExplode) {
  // Each tuple names the previous one twice: the text doubles per level.
  auto doubling = [](int levels) {
    std::string s = "_D3fooF";
    size_t prev = s.size();
    s += "B2ii";
    for (int i = 0; i < levels; i++) {
      size_t here = s.size();
      s += "B2";
      s += "Q" + b26(s.size() - prev);
      s += "Q" + b26(s.size() - prev);
      prev = here;
    }
    return s + "Zv";
  };
  std::string t = "Tuple!(int, int)", expected = "foo(" + t;
  for (int i = 0; i < 3; i++) {
    t = "Tuple!(" + t + ", " + t + ")";
    expected += ", " + t;
  }
  EXPECT_EQ(dem(doubling(3)), expected + ")");
  EXPECT_EQ(dem(doubling(64)), "(null)");
}

// Every prefix of every table name, each in a block of its exact size so that
// the address sanitizer sees any read past the end.
TEST(DDemangle, TruncatedNamesAreSafe) {
  for (const d_case& c : forms) {
    size_t len = strlen(c.mangled);
    for (size_t n = 0; n < len; n++) {
      char* prefix = static_cast<char*>(malloc(n + 1));
      memcpy(prefix, c.mangled, n);
      prefix[n] = '\0';
      free(d_language_demangle(prefix, 0));
      free(prefix);
    }
  }
}

}  // namespace
