// Random and mutated names through every decoder: no crash, no read past
// the end (each name is an exact-length heap copy), and a result that is
// either NULL or a proper string.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/demangle.h"

namespace {

// Starting names for mutate(): half of the test's names are one of these after a few edits, so
// they stay close enough to real encodings to get past a decoder's first checks.
const char* const seeds[] = {
    "_ZNSt6vectorIiSaIiEE9push_backERKi",
    "_ZZ1fvENKUlTyT_E_clIiEEDaS_",
    "_ZTv0_n24_N1A1fEv",
    "_Z1fIJidEEDTflplfp_EDpT_",
    "_ZN4llvm12function_refIFvRKNS_5TwineEEE11callback_fnIZNS_3sys2fs4openERS2_EUlS4_E_EEvlS4_",
    "_D3std5stdio4File6__ctorMFNcNfAyaMAxaZSQBkQBjQBi",
    "_D4test3fooFNaNbNiNfPiZv",
    "_D8demangle__T4testTS8demangle3fooZQq",
    "_ZN4core3fmt9Formatter9write_str17h1c3e2f4a5b6c7d8eE",
    "_RNvMNtCs4fqI2P2rA04_4core3fmtNtB2_9Formatter9write_str",
    "_RINvCs1234_5crate4funcINtB2_3BarReEEB2_",
    "_RNvYNtCsd_5crate3FooNtB4_5Trait6method",
    "_ada__calendar__delays__delay_for",
    "system__img_int__image_integer",
    "_ZN4java4lang6String6formatEJPS1_PS1_P6JArrayIPNS0_6ObjectEE",
};

const int styles[] = {DEMANGLE_AUTO, DEMANGLE_ZUNT_V3, DEMANGLE_JAVA, DEMANGLE_WEMBA,
                      DEMANGLE_DLANG, DEMANGLE_RUST};
const demangle_options option_words[] = {0, DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_ANSI,
                                         DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_VERBOSE |
                                             DEMANGLE_OPT_TYPES,
                                         DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_RET_POSTFIX,
                                         DEMANGLE_OPT_NO_DEPTH_LIMIT};
// Draws index this with sizeof alphabet - 1, which leaves out the terminator. A NUL inside a name
// would end it early for the decoder, and the copy would no longer end where the name does.
const char alphabet[] = "_0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz$.@";

bool run_one(const std::string& name, std::mt19937& rng) {
  std::unique_ptr<char[]> copy(new char[name.size() + 1]);
  memcpy(copy.get(), name.c_str(), name.size() + 1);
  int style = styles[rng() % std::size(styles)];
  demangle_options opts = option_words[rng() % std::size(option_words)];
  // The style is global state, so it is put back right after the call and one iteration's pick
  // does not leak into later code.
  demangler_style_code saved = current_demangle_style;
  demangle_style_set(style);
  // Only a positive style is merged into the options; a negative one would set nearly all the high
  // bits when OR-ed in.
  char* r = demangle_symbol(copy.get(), opts | (style > 0 ? style : 0));
  demangle_style_set(saved);
  if (r) {
    // The strlen needs a terminated result, and the bound of 4,194,304 bytes catches runaway
    // expansion.
    EXPECT_LT(strlen(r), size_t{1} << 22) << name;
    free(r);
    return true;
  }
  return false;
}

std::string mutate(std::string s, std::mt19937& rng) {
  int edits = 1 + rng() % 4;
  // An erase or a cut at position 0 can empty the string, and the next rng() % s.size() would then
  // divide by zero.
  for (int i = 0; i < edits && !s.empty(); ++i) {
    size_t pos = rng() % s.size();
    switch (rng() % 5) {
      case 0: s[pos] = alphabet[rng() % (sizeof alphabet - 1)]; break;
      case 1: s.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
      case 2: s.erase(pos, 1 + rng() % 3); break;
      case 3: s.resize(pos); break;
      case 4: {  // duplicate a chunk: provokes back references and repeats
        size_t len = 1 + rng() % 8;
        // Both calls clamp to the end of the string. With "_D3foo", pos 2 and len 4, "3foo" is
        // inserted before itself, giving "_D3foo3foo".
        s.insert(pos, s.substr(pos, len));
        break;
      }
    }
  }
  return s;
}

TEST(DemangleFuzz, RandomAndMutatedNamesNeverFault) {
  // The fixed seed makes each run repeat the same names. This one generator also drives the edits,
  // styles and options, so an added draw or table entry changes the names that follow.
  std::mt19937 rng(20261216);
  const char* prefixes[] = {"_Z", "_ZN", "_D", "_R", "_RN", "_ZN17h", "_ada_", "_GLOBAL__sub_I_", ""};
  int decoded = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string name;
    if (i % 2 == 0) {
      name = mutate(seeds[rng() % std::size(seeds)], rng);
    } else {
      name = prefixes[rng() % std::size(prefixes)];
      size_t len = rng() % 40;
      for (size_t k = 0; k < len; ++k) name += alphabet[rng() % (sizeof alphabet - 1)];
    }
    decoded += run_one(name, rng);
  }
  // Enough of the mutated names still decode for the decoders' deeper paths
  // to have run, not only their first refusal.
  EXPECT_GT(decoded, 5000);
}

}  // namespace
