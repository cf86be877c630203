// Locale-independent character classification and case mapping.  Index
// every table with an unsigned byte.
#pragma once

#include <array>
#include <cstdint>

// Each basic class has a bit of its own, so one table entry can hold several classes at once. The
// last three names are unions of those bits, and char_is accepts a byte that has at least one of
// the bits asked for.
enum : uint16_t {
  CC_BLANK = 0x0001,
  CC_CNTRL = 0x0002,
  CC_DIGIT = 0x0004,
  CC_LOWER = 0x0008,
  CC_PRINT = 0x0010,
  CC_PUNCT = 0x0020,
  CC_SPACE = 0x0040,
  CC_UPPER = 0x0080,
  CC_XDIGIT = 0x0100,
  CC_IDSTART = 0x0200,
  CC_VSPACE = 0x0400,
  CC_NVSPACE = 0x0800,
  CC_ALPHA = CC_LOWER | CC_UPPER,
  CC_ALNUM = CC_ALPHA | CC_DIGIT,
  CC_IDNUM = CC_IDSTART | CC_DIGIT,
};

extern const std::array<uint16_t, 256> char_class_table;
extern const std::array<unsigned char, 256> char_lower_table;
extern const std::array<unsigned char, 256> char_upper_table;
extern const std::array<unsigned char, 256> hex_digit_value_table;  // 99: not a digit

// Does nothing: the hex-digit table is complete from the start.
void hex_table_setup();

// The unsigned char parameter keeps the index within 0 to 255: a plain char of -23 arrives as 233
// instead of reading before the table.
inline bool char_is(unsigned char c, uint16_t classes) { return (char_class_table[c] & classes) != 0; }
inline bool c_isdigit(unsigned char c) { return char_is(c, CC_DIGIT); }
inline bool c_isalpha(unsigned char c) { return char_is(c, CC_ALPHA); }
inline bool c_isalnum(unsigned char c) { return char_is(c, CC_ALNUM); }
inline bool c_isspace(unsigned char c) { return char_is(c, CC_SPACE); }
inline bool c_isupper(unsigned char c) { return char_is(c, CC_UPPER); }
inline bool c_islower(unsigned char c) { return char_is(c, CC_LOWER); }
inline bool c_isxdigit(unsigned char c) { return char_is(c, CC_XDIGIT); }
inline bool c_isprint(unsigned char c) { return char_is(c, CC_PRINT); }
inline bool c_isidstart(unsigned char c) { return char_is(c, CC_IDSTART); }
inline bool c_isidnum(unsigned char c) { return char_is(c, CC_IDNUM); }
inline unsigned char c_tolower(unsigned char c) { return char_lower_table[c]; }
inline unsigned char c_toupper(unsigned char c) { return char_upper_table[c]; }
// Gives 0 to 15 for a hex digit, so 'b' is 11, and 99 otherwise; test the character or the result
// before using it in arithmetic.
inline unsigned hex_value(unsigned char c) { return hex_digit_value_table[c]; }
