// Character tables: every byte against a separate statement of the classes,
// and the same answers under a locale other than "C".
#include "support/char_class.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

namespace {

// Recomputes the class bits, case mappings and hex value of a byte from plain character lists and
// compares them with the library's tables for all 256 values. The same sweep runs once in the
// starting locale and once in another one. Membership goes through a helper that rejects 0,
// because strchr would otherwise find the terminator of any list.
bool in(const char* set, int c) { return c != 0 && strchr(set, c) != nullptr; }

const char* const kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char* const kLower = "abcdefghijklmnopqrstuvwxyz";
const char* const kDigits = "0123456789";
const char* const kPunct = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

// Classes overlap, so each test adds its bit independently: 'a' ends up with CC_LOWER, CC_PRINT,
// CC_XDIGIT and CC_IDSTART.
uint16_t expected_classes(int c) {
  uint16_t m = 0;
  if (c == ' ' || c == '\t') m |= CC_BLANK;
  if (c <= 0x1f || c == 0x7f) m |= CC_CNTRL;
  if (in(kDigits, c)) m |= CC_DIGIT;
  if (in(kLower, c)) m |= CC_LOWER;
  if (c >= 0x20 && c <= 0x7e) m |= CC_PRINT;
  if (in(kPunct, c)) m |= CC_PUNCT;
  if (in(" \t\n\v\f\r", c)) m |= CC_SPACE;
  if (in(kUpper, c)) m |= CC_UPPER;
  if (in("0123456789abcdefABCDEF", c)) m |= CC_XDIGIT;
  if (in(kUpper, c) || in(kLower, c) || c == '_') m |= CC_IDSTART;
  if (c == '\n' || c == '\r') m |= CC_VSPACE;
  // Byte 0 needs its own test, since in() never accepts it.
  if (c == 0 || in("\t\v\f ", c)) m |= CC_NVSPACE;
  return m;
}

// Gives 99 for anything but a hex digit. Without the check for 0, that byte would match the
// terminator of kDigits and come out as 10.
int expected_hex(int c) {
  const char* p;
  if (c && (p = strchr(kDigits, c))) return static_cast<int>(p - kDigits);
  if (c && (p = strchr("abcdef", c))) return 10 + static_cast<int>(p - "abcdef");
  if (c && (p = strchr("ABCDEF", c))) return 10 + static_cast<int>(p - "ABCDEF");
  return 99;
}

void check_all_bytes() {
  ASSERT_EQ(strlen(kPunct), 32u);
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(char_class_table[c], expected_classes(c));
    // Both alphabets have the same order, so a position in one is the position in the other: 'C'
    // is at 2, and kLower[2] is 'c'.
    int lo = in(kUpper, c) ? kLower[strchr(kUpper, c) - kUpper] : c;
    int up = in(kLower, c) ? kUpper[strchr(kLower, c) - kLower] : c;
    EXPECT_EQ(char_lower_table[c], lo);
    EXPECT_EQ(char_upper_table[c], up);
    EXPECT_EQ(c_tolower(static_cast<unsigned char>(c)), lo);
    EXPECT_EQ(hex_digit_value_table[c], expected_hex(c));
  }
}

TEST(CharClass, EveryByte) {
  hex_table_setup();
  check_all_bytes();
  EXPECT_EQ(char_class_table[0], CC_CNTRL | CC_NVSPACE);
  EXPECT_EQ(char_class_table['\t'], CC_BLANK | CC_CNTRL | CC_SPACE | CC_NVSPACE);
  EXPECT_EQ(char_class_table['_'], CC_IDSTART | CC_PUNCT | CC_PRINT);
  for (int c = 128; c < 256; ++c) {
    EXPECT_EQ(char_class_table[c], 0) << c;
    EXPECT_FALSE(c_isalpha(static_cast<unsigned char>(c)));
    EXPECT_FALSE(c_isspace(static_cast<unsigned char>(c)));
  }
  EXPECT_TRUE(c_isidnum('7'));
  EXPECT_FALSE(c_isidstart('7'));
  EXPECT_TRUE(c_isalnum('Q'));
  EXPECT_EQ(hex_value('f'), 15u);
}

// The tables are constants, so a different locale cannot change them; the
// check makes sure nothing behind the helpers consults the locale.
TEST(CharClass, SameUnderAnotherLocale) {
  // Copied, because later setlocale calls may overwrite the string returned here.
  std::string old = setlocale(LC_ALL, nullptr);
  const char* got = nullptr;
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "de_DE.ISO-8859-1"}) {
    // A locale that is not installed gives null and changes nothing, so the next name is tried.
    if ((got = setlocale(LC_ALL, name))) break;
  }
  if (!got) GTEST_SKIP() << "no locale other than C";
  check_all_bytes();
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  setlocale(LC_ALL, old.c_str());
}

}  // namespace
