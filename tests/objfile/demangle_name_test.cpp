// Demangling names as files carry them: leading "." and "$" and a version
// suffix stay around the decoded part; names that are not mangled give NULL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "objfile/services.h"
#include "support/demangle.h"

namespace {

struct name_case {
  const char* name;
  const char* expected;  // NULL: not demangled
};

TEST(DemangleSymbolName, WrappersAroundTheMangledPart) {
  const name_case cases[] = {
      {"_ZN3foo3barEv", "foo::bar()"},
      {".._ZN3foo3barEv", "..foo::bar()"},
      {"$_ZN3foo3barEi", "$foo::bar(int)"},
      {"_ZN3foo3barEv@@VERS_1.2", "foo::bar()@@VERS_1.2"},
      {"._Z1fv@V", ".f()@V"},
      {"_RNvCs1234_5crate4func", "crate::func"},
      {"main", nullptr},
      {"main@@V1", nullptr},
      {"", nullptr},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.name);
    char* out = kam_demangle_symbol_name(nullptr, c.name, DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_ANSI);
    if (c.expected == nullptr) {
      EXPECT_EQ(out, nullptr) << out;
    } else {
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(out, c.expected);
    }
    free(out);
  }
}

TEST(DemangleSymbolName, StyleNoneGivesTheNameUnchanged) {
  const demangler_style_code saved = current_demangle_style;
  demangle_style_set(DEMANGLE_NONE);
  char* out = kam_demangle_symbol_name(nullptr, "_ZN3foo3barEv", 0);
  demangle_style_set(saved);
  // With demangling off the dispatcher copies the name unchanged.
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "_ZN3foo3barEv");
  free(out);
}

}  // namespace
