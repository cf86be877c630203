// Rust symbol decoding: a corpus of names from real rustc objects checked
// against rustfilt, hand-made names for the rarer forms, and the limits.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/demangle.h"
#include "support/demangle_rust.h"
#include "common/testutil.h"

namespace {

std::string rust(const std::string& name, demangle_options options = 0) {
  char* r = rust_name_decode(name.c_str(), options);
  if (r == nullptr) return "(null)";
  std::string s(r);
  free(r);
  return s;
}

struct corpus_row {
  std::string mangled, plain, verbose;
};

std::vector<corpus_row> read_corpus(const std::string& file) {
  std::vector<corpus_row> rows;
  std::istringstream in(vktest::read_file(vktest::fixture("rust_demangle/" + file)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    rows.push_back({line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)});
  }
  return rows;
}

// Names where our reading differs from rustfilt's on purpose, found by a
// distinctive piece of the mangled name:
//  - legacy "$u..$" escapes above 0x7f are not escapes for us: the rest of
//    the element is copied as it stands (rustfilt decodes the code point);
//  - char constants print as themselves only from '!' to '}' (no escaping of
//    the quote); a blank or a non-ASCII char prints as \u{..}.
const struct {
  const char* piece;
  const char* ours;
} known_differences[] = {
    {"9_$udc$ber", "corpus::m::$udc$ber::gr$uf6$$udf$e"},
    {"15_$u65e5$", "corpus::m::$u65e5$$u672c$::$u95a2$$u6570$"},
    {"k_charKc20_", "corpus::k_char::<'\\u{20}'>"},
    {"k_charKc27_", "corpus::k_char::<'''>"},
    {"k_charKce4_", "corpus::k_char::<'\\u{e4}'>"},
};

// Our verbose constants read "17: usize" and "true: bool"; rustfilt's
// "17usize" and "true".
std::string rustfilt_const_style(const std::string& s) {
  static const char* const ints[] = {"i8",  "i16", "i32", "i64", "i128", "isize",
                                     "u8",  "u16", "u32", "u64", "u128", "usize"};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    if (s.compare(i, 2, ": ") == 0) {
      size_t w = i + 2, e = w;
      while (e < s.size() && (isalnum(static_cast<unsigned char>(s[e])) || s[e] == '_')) e++;
      std::string word = s.substr(w, e - w);
      for (const char* t : ints)
        if (word == t) {
          out += word;
          replaced = true;
        }
      if (word == "bool" || word == "char") replaced = true;
      if (replaced) i = e;
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

TEST(RustDemangle, CorpusAgreesWithRustfilt) {
  size_t compared = 0, differences = 0;
  for (const char* file : {"legacy.txt", "v0.txt"}) {
    std::vector<corpus_row> rows = read_corpus(file);
    ASSERT_GT(rows.size(), 100u) << file;
    for (const corpus_row& row : rows) {
      const char* expected = nullptr;
      for (const auto& d : known_differences)
        if (row.mangled.find(d.piece) != std::string::npos) expected = d.ours;
      if (expected != nullptr) {
        EXPECT_EQ(rust(row.mangled), expected) << row.mangled;
        differences++;
        continue;
      }
      EXPECT_EQ(rust(row.mangled), row.plain) << row.mangled;
      std::string verbose = rust(row.mangled, DEMANGLE_OPT_VERBOSE);
      if (row.mangled.compare(0, 2, "_R") == 0) verbose = rustfilt_const_style(verbose);
      EXPECT_EQ(verbose, row.verbose) << row.mangled;
      compared++;
    }
  }
  EXPECT_EQ(differences, std::size(known_differences));  // each met once
  EXPECT_GT(compared, 380u);
}

TEST(RustDemangle, Forms) {
  const struct {
    const char* mangled;
    demangle_options options;
    const char* expected;
  } cases[] = {
      {"_ZN4core3ptr13drop_in_place17h0123456789abcdefE", 0, "core::ptr::drop_in_place"},
      {"_ZN4core3ptr13drop_in_place17h0123456789abcdefE", DEMANGLE_OPT_VERBOSE,
       "core::ptr::drop_in_place::h0123456789abcdef"},
      // The hash must use at least five distinct digit values.
      {"_ZN4core3ptr13drop_in_place17h0000111122223333E", 0, "(null)"},
      {"_ZN4core3ptr13drop_in_place17h0000111122223334E", 0, "core::ptr::drop_in_place"},
      {"_ZN4core3ptr13drop_in_place17h012345678abcdefgE", 0, "(null)"},
      {"_ZN4core3ptr13drop_in_placeE", 0, "(null)"},
      {"_ZN4core3foo15$LT$T$GT$$u20$x17h0123456789abcdefE", 0, "core::foo::<T> x"},
      {"_ZN4core3foo11a$u1f$b$LT$17h0123456789abcdefE", 0, "core::foo::a$u1f$b$LT$"},
      {"_ZN4core3foo12_$C$$RF$a..b17h0123456789abcdefE", 0, "core::foo::,&a::b"},
      {"_ZN4core3ptr13drop_in_place17h0123456789abcdefE.llvm.1234", 0, "core::ptr::drop_in_place"},
      {"_ZN4core3ptr14drop_in_place17h0123456789abcdefE", 0, "(null)"},  // overlong element
      {"_ZN4core3ptr13drop_in_place17h0123456789abcdefE+x", 0, "(null)"},
      {"_RNvCs1234_7mycrate3foo.llvm.123", 0, "mycrate::foo"},
      {"_RNvCs1234_7mycrate3foo.llvm.123", DEMANGLE_OPT_VERBOSE, "mycrate[3c1c0]::foo"},
      {"_RNCNvCs1234_7mycrate3foo0B3_", 0, "mycrate::foo::{closure#0}"},
      {"_RNCNvCs1234_7mycrate3foo0B3_", DEMANGLE_OPT_VERBOSE, "mycrate[3c1c0]::foo::{closure#0}"},
      {"_RNvNSC1a1f1b", 0, "a::{shim:f#0}::b"},
      {"_RNvYNtC1a1SNtC1a1T1f", 0, "<a::S as a::T>::f"},
      {"_RINvC1a1fKj12345678901234567_E", 0, "a::f::<0x12345678901234567>"},
      {"_RINvC1a1fKjffffffffffffffff_E", 0, "a::f::<18446744073709551615>"},
      {"_RINvC1a1fKjffffffffffffffff_E", DEMANGLE_OPT_VERBOSE, "a[0]::f::<18446744073709551615: usize>"},
      {"_RINvC1a1fKc20_E", 0, "a::f::<'\\u{20}'>"},
      {"_RINvC1a1fKc41_E", 0, "a::f::<'A'>"},
      {"_RINvC1a1fKc9_Kca_Kcd_E", 0, "a::f::<'\\t', '\\n', '\\r'>"},
      {"_RINvC1a1fKc123456789_E", 0, "(null)"},
      {"_RINvC1a1fKb1_Kb0_KpKln5_E", 0, "a::f::<true, false, _, -5>"},
      {"_RINvC1a1fKb2_E", 0, "(null)"},
      {"_RINvC1a1fKj_E", 0, "(null)"},
      {"_RINvC1a1fFG0_RL1_hRL0_hEuE", 0, "a::f::<for<'a, 'b> fn(&'a u8, &'b u8)>"},
      {"_RINvC1a1fFKCEuFUK10sysv64_abiEhE", 0, "a::f::<extern \"C\" fn(), unsafe extern \"sysv64-abi\" fn() -> u8>"},
      {"_RINvC1a1fDNtC1a1TEL_E", 0, "a::f::<dyn a::T>"},
      {"_RINvC1a1fRL0_hE", 0, "(null)"},  // lifetime index beyond the binders
      {"_RINvC1a1fAhj4_ShTaEuE", 0, "a::f::<[u8; 4], [u8], (i8,), ()>"},
      {"_RINvC1a1fPhOhQhE", 0, "a::f::<*const u8, *mut u8, &mut u8>"},
      {"_RNvMCs_1aNtB2_1S1f", 0, "<a::S>::f"},
      {"_RNvC7mycrateu7caf_dma", 0, "mycrate::café"},
      {"_RNvC1au1_", 0, "(null)"},  // empty Punycode deltas
      {"_RC1a", 0, "a"},
      {"_Rc1a", 0, "(null)"},
      {"_RNvC1a1f$", 0, "(null)"},
      {"_R", 0, "(null)"},
      {"_ZN", 0, "(null)"},
      {"_Z3foov", 0, "(null)"},
      {"foo", 0, "(null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rust(c.mangled, c.options), c.expected) << c.mangled;
}

TEST(RustDemangle, CallbackDeliversPieces) {
  std::string text;
  int pieces = 0;
  struct sink {
    std::string* text;
    int* pieces;
  } s{&text, &pieces};
  auto cb = [](const char* piece, size_t len, void* opaque) {
    auto* k = static_cast<sink*>(opaque);
    k->text->append(piece, len);
    (*k->pieces)++;
  };
  EXPECT_EQ(rust_name_decode_cb("_RNvNtC1a1b1c", 0, cb, &s), 1);
  EXPECT_EQ(text, "a::b::c");
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(rust_name_decode_cb("_RNvNtC1a1b1", 0, cb, &s), 0);
}

// Base-62 back-reference operand for offset X.
std::string b62(size_t x) {
  if (x == 0) return "_";
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s;
  for (size_t v = x - 1;; v /= 62) {
    s.insert(s.begin(), digits[v % 62]);
    if (v < 62) break;
  }
  return s + "_";
}

TEST(RustDemangle, DepthLimit) {
  // Slices nest one level each, under the generic path's level.
  auto slices = [](int n) { return "_RINvC1a1f" + std::string(n, 'S') + "hE"; };
  EXPECT_NE(rust(slices(RUST_DEMANGLE_MAX_DEPTH - 1)), "(null)");
  EXPECT_EQ(rust(slices(RUST_DEMANGLE_MAX_DEPTH)), "(null)");

  // 1,025 nested generic types fail unless the limit is lifted.
  auto generics = [](int n) {
    std::string s = "_R";
    for (int i = 0; i < n; i++) s += "INtC1a1S";
    s += "h";
    for (int i = 0; i < n; i++) s += "E";
    return s;
  };
  EXPECT_EQ(rust(generics(1025)), "(null)");
  std::string deep = rust(generics(1025), DEMANGLE_OPT_NO_DEPTH_LIMIT);
  EXPECT_EQ(deep.compare(0, 12, "a::S::<a::S<"), 0);
  EXPECT_EQ(deep.size(), 1025u * 6 + 4);
  // Even with the limit lifted, a hard ceiling keeps the stack safe.
  EXPECT_EQ(rust(generics(RUST_DEMANGLE_HARD_DEPTH), DEMANGLE_OPT_NO_DEPTH_LIMIT), "(null)");
  EXPECT_EQ(rust("_R" + std::string(200000, 'I'), DEMANGLE_OPT_NO_DEPTH_LIMIT), "(null)");
}

TEST(RustDemangle, BackReferencesCannotLoopOrExplode) {
  // Tuples that each name the previous one twice double the output per level.
  auto doubling = [](int levels) {
    std::string s = "INvC1a1f";
    size_t prev = s.size();
    s += "ThhE";
    for (int i = 0; i < levels; i++) {
      size_t here = s.size();
      s += "TB" + b62(prev) + "B" + b62(prev) + "E";
      prev = here;
    }
    return "_R" + s + "E";
  };
  std::string t = "(u8, u8)", expected = "a::f::<" + t;
  for (int i = 0; i < 3; i++) {
    t = "(" + t + ", " + t + ")";
    expected += ", " + t;
  }
  EXPECT_EQ(rust(doubling(3)), expected + ">");
  for (demangle_options o : {0u, static_cast<unsigned>(DEMANGLE_OPT_NO_DEPTH_LIMIT)}) {
    EXPECT_EQ(rust(doubling(60), o), "(null)");
    // A back-reference to itself, to a place that contains it, or forward.
    EXPECT_EQ(rust("_RNvB_1a", o), "(null)");
    EXPECT_EQ(rust("_RNvNvB_1a1b", o), "(null)");
    EXPECT_EQ(rust("_RNvB4_1aC1b", o), "(null)");
    EXPECT_EQ(rust("_RINvC1a1fB_E", o), "(null)");
  }
  // Back-references in the hidden instantiating crate are not followed.
  EXPECT_EQ(rust("_RNvC1a1fB_"), "a::f");
}

TEST(RustDemangle, PunycodeLimit) {
  // "caf" + 'é' encoded: "dma".  A long identifier of deltas is refused.
  EXPECT_EQ(rust("_RNvC1au7caf_dma"), "a::café");
  std::string deltas(RUST_PUNYCODE_MAX_POINTS + 8, 'a');
  std::string name = "_RNvC1au" + std::to_string(deltas.size()) + deltas;
  EXPECT_EQ(rust(name), "(null)");
  EXPECT_EQ(rust("_RNvC1au8_99999999"), "(null)");  // code point out of range
}

// Every prefix of every corpus name, each in a block of its exact size so
// that the address sanitizer sees any read past the end.
TEST(RustDemangle, TruncatedNamesAreSafe) {
  for (const char* file : {"legacy.txt", "v0.txt"}) {
    for (const corpus_row& row : read_corpus(file)) {
      for (size_t n = 0; n < row.mangled.size(); n++) {
        char* prefix = static_cast<char*>(malloc(n + 1));
        memcpy(prefix, row.mangled.data(), n);
        prefix[n] = '\0';
        for (demangle_options o : {0u, static_cast<unsigned>(DEMANGLE_OPT_VERBOSE)}) free(rust_name_decode(prefix, o));
        free(prefix);
      }
    }
  }
}

}  // namespace
