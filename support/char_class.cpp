/*
 * Builds the classification, case and hex-digit tables at compile time by running a small function
 * over all 256 byte values. The tables are therefore complete before any code runs, and the static
 * assertions check sample entries during the build. Bytes from 128 up belong to no class and map
 * to themselves in the case tables.
 */
#include "support/char_class.h"

namespace {

// Classes overlap, so the tests are independent and add bits: 'b' ends up with CC_LOWER,
// CC_IDSTART, CC_XDIGIT and CC_PRINT.
constexpr uint16_t classify(unsigned c) {
  uint16_t m = 0;
  if (c == ' ' || c == '\t') m |= CC_BLANK;
  if (c < 32 || c == 127) m |= CC_CNTRL;
  if (c >= '0' && c <= '9') m |= CC_DIGIT | CC_XDIGIT;
  if (c >= 'a' && c <= 'z') m |= CC_LOWER | CC_IDSTART;
  if (c >= 'A' && c <= 'Z') m |= CC_UPPER | CC_IDSTART;
  if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) m |= CC_XDIGIT;
  if (c >= 32 && c <= 126) m |= CC_PRINT;
  if (c > 32 && c <= 126 && !(m & (CC_DIGIT | CC_LOWER | CC_UPPER))) m |= CC_PUNCT;
  if (c == ' ' || (c >= '\t' && c <= '\r')) m |= CC_SPACE;
  if (c == '_') m |= CC_IDSTART;
  if (c == '\n' || c == '\r') m |= CC_VSPACE;
  if (c == 0 || c == '\t' || c == '\v' || c == '\f' || c == ' ') m |= CC_NVSPACE;
  return m;
}

template <typename T, typename F>
constexpr std::array<T, 256> make_table(F f) {
  std::array<T, 256> t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<T>(f(i));
  return t;
}

}  // namespace

// The extern declarations in the header give these constants external linkage; constexpr alone
// would keep them private to one translation unit.
constexpr std::array<uint16_t, 256> char_class_table = make_table<uint16_t>(classify);
constexpr std::array<unsigned char, 256> char_lower_table =
    make_table<unsigned char>([](unsigned c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
constexpr std::array<unsigned char, 256> char_upper_table =
    make_table<unsigned char>([](unsigned c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
constexpr std::array<unsigned char, 256> hex_digit_value_table =
    make_table<unsigned char>([](unsigned c) -> unsigned {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return 99;
    });

static_assert(char_class_table[0] == (CC_CNTRL | CC_NVSPACE));
static_assert(char_class_table['_'] == (CC_IDSTART | CC_PUNCT | CC_PRINT));
static_assert(char_class_table['\t'] == (CC_BLANK | CC_CNTRL | CC_SPACE | CC_NVSPACE));

void hex_table_setup() {}
