/*
 * Splits linker script text into tokens for the parser, which pulls them one at a time through
 * yylex. Text sits on a stack of levels: lex_include_file and lex_push_string add one, scan reads
 * the top one, and end_of_input drops it and goes back to the level below. The current start state
 * picks the name characters, number forms, operators and keywords that count, so the same
 * characters can give other tokens after a lex_begin_ call or lex_end_state. Since the parser may
 * find out only after reading a token that the state has to change, scan notes where the token
 * began and lex_unread_token goes back there. Values travel in the global yylval, which the next
 * token overwrites.
 */
#include "linker/script/lexer.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "linker/lang.h"
#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/errors.h"
#include "support/alloc.h"
#include "support/host.h"

// INT fills integer and str, names and strings fill name, operators and keywords fill token.
// NEWLINE, the end tokens and the version-script braces leave the old contents in place.
lex_token_value yylval;
// Line within the top level. It drops to 0 once the bottom level has ended.
unsigned lex_lineno;
// While true, a character that fits no rule means the input is not a script at all, rather than a
// slip to skip over.
bool lex_assumed_script;
int lex_vers_node_nesting;

namespace {

// --- Character sets ---------------------------------------------------------------

struct charset {
  // Indexed by byte value, so a plain char has to be cast to unsigned char first; a byte above
  // 0x7f could otherwise give a negative index.
  bool in[256];
};

constexpr charset make_set(const char* chars) {
  charset s{};
  for (const char* p = chars; *p != '\0'; ++p) {
    // A '-' between two characters makes a range, as in "0-9". At the end of the string p[2] is
    // the NUL, so in "~-" both characters are taken literally.
    if (p[1] == '-' && p[2] != '\0') {
      for (int c = static_cast<unsigned char>(*p); c <= static_cast<unsigned char>(p[2]); ++c)
        s.in[c] = true;
      // Together with the loop's own step this moves past all three characters of the range.
      p += 2;
    } else {
      s.in[static_cast<unsigned char>(*p)] = true;
    }
  }
  return s;
}

// A '-' that stands for itself is written last or first in these strings.
constexpr charset script_start = make_set("$./A-Z\\_a-z");
// With '=', '+', ':' and '-' included, "foo=1" in script state is one name of five characters. In
// expression state, whose set lacks '=', the same text gives foo, '=' and 1.
constexpr charset script_cont = make_set("$+,./0-9:=A-Z[\\]_a-z~-");
constexpr charset list_start = make_set("$./A-Z\\_a-z~");
constexpr charset expr_start = make_set("$.A-Z\\_a-z");
constexpr charset expr_cont = make_set("$./0-9A-Z\\_a-z~");
constexpr charset mri_start = make_set("$.A-Z\\_a-z");
constexpr charset mri_cont = make_set("$+./0-9:A-Z[\\]_a-z~-");
constexpr charset wild_start = make_set("!$*+,./0-9:?A-Z\\^_a-z~-");
// '[' and '=' may continue a pattern but not begin one, so a leading '[' is returned as a token of
// its own.
constexpr charset wild_cont = make_set("!$*+,./0-9:?A-Z\\^_a-z~=[]-");
constexpr charset vfile_start = make_set("$.A-Z_a-z");
constexpr charset vfile_cont = make_set(".0-9A-Z_a-z");
constexpr charset vnode_start = make_set("!$*.?A-Z[\\]^_a-z-");
constexpr charset vnode_cont = make_set("!$*.?A-Z[\\]^_a-z0-9-");
constexpr charset hex_digits = make_set("0-9A-Fa-f");

// --- Keywords -----------------------------------------------------------------------

enum : uint8_t {
  // One bit for each state, so that a keyword can be valid in several of them at once.
  KS = 1,   // script
  KI = 2,   // input list
  KE = 4,   // expression
  KM = 8,   // mri
  KW = 16,  // wildcard
  KN = 32,  // version node
};

struct keyword {
  std::string_view text;
  int token;
  // In a state not listed here the word is an ordinary name: BYTE is a keyword among wildcards but
  // a plain symbol in an expression.
  uint8_t states;
};

// The order is free, since keyword_index sorts pointers to the entries. Matching is
// case-sensitive, which is why the MRI words need an entry for each spelling.
constexpr keyword keyword_list[] = {
    {"ABSOLUTE", ABSOLUTE, KS | KE | KM},
    {"ADDR", ADDR, KS | KE},
    {"AFTER", AFTER, KS},
    {"ALIGN", ALIGN_K, KS | KE | KM},
    {"ALIGN_WITH_INPUT", ALIGN_WITH_INPUT, KS | KE},
    {"ALIGNOF", ALIGNOF, KS | KE},
    {"AS_NEEDED", AS_NEEDED, KI},
    {"ASCIZ", ASCIZ, KW},
    {"ASSERT", ASSERT_K, KS | KE | KW},
    {"AT", AT, KS | KE | KW},
    {"BEFORE", BEFORE, KS},
    {"BIND", BIND, KS | KE},
    {"BLOCK", BLOCK, KS | KE},
    {"BYTE", BYTE, KW},
    {"SHORT", SHORT, KW},
    {"LONG", LONG, KW},
    {"QUAD", QUAD, KW},
    {"SQUAD", SQUAD, KW},
    {"CONSTANT", CONSTANT, KS | KE},
    {"CONSTRUCTORS", CONSTRUCTORS, KW},
    {"CREATE_OBJECT_SYMBOLS", CREATE_OBJECT_SYMBOLS, KW},
    {"DATA_SEGMENT_ALIGN", DATA_SEGMENT_ALIGN, KS | KE},
    {"DATA_SEGMENT_RELRO_END", DATA_SEGMENT_RELRO_END, KS | KE},
    {"DATA_SEGMENT_END", DATA_SEGMENT_END, KS | KE},
    {"DEFINED", DEFINED, KS | KE},
    {"ENTRY", ENTRY, KS},
    {"EXCLUDE_FILE", EXCLUDE_FILE, KW},
    {"EXTERN", EXTERN, KS | KM},
    {"FILL", FILL, KW},
    {"FLOAT", FLOAT, KS},
    {"NOFLOAT", NOFLOAT, KS},
    {"FORCE_COMMON_ALLOCATION", FORCE_COMMON_ALLOCATION, KS},
    {"FORCE_GROUP_ALLOCATION", FORCE_GROUP_ALLOCATION, KS},
    {"INHIBIT_COMMON_ALLOCATION", INHIBIT_COMMON_ALLOCATION, KS},
    {"GROUP", GROUP, KS},
    {"HIDDEN", HIDDEN, KS | KE | KW},
    {"HLL", HLL, KS},
    {"SYSLIB", SYSLIB, KS},
    {"INCLUDE", INCLUDE, KS | KE | KM | KW},
    {"INPUT", INPUT, KS},
    {"OUTPUT", OUTPUT, KS},
    {"OUTPUT_ARCH", OUTPUT_ARCH, KS},
    {"OUTPUT_FORMAT", OUTPUT_FORMAT, KS},
    {"INPUT_SECTION_FLAGS", INPUT_SECTION_FLAGS, KW},
    {"INSERT", INSERT_K, KS},
    {"KEEP", KEEP, KW},
    {"LENGTH", LENGTH, KS | KE},
    {"l", LENGTH, KS},
    {"len", LENGTH, KS},
    {"LINKER_VERSION", LINKER_VERSION, KW},
    {"LOADADDR", LOADADDR, KS | KE},
    {"LOG2CEIL", LOG2CEIL, KS | KE},
    {"MAP", MAP, KS},
    {"MAX", MAX_K, KS | KE},
    {"MIN", MIN_K, KS | KE},
    {"MEMORY", MEMORY, KS},
    {"NEXT", NEXT, KS | KE},
    {"NOCROSSREFS", NOCROSSREFS, KS | KE},
    {"NOCROSSREFS_TO", NOCROSSREFS_TO, KS | KE},
    {"NOLOAD", NOLOAD, KE},
    {"DSECT", DSECT, KE},
    {"COPY", COPY, KE},
    {"INFO", INFO, KE},
    {"READONLY", READONLY, KE},
    {"TYPE", TYPE, KE},
    {"ONLY_IF_RO", ONLY_IF_RO_K, KS | KE},
    {"ONLY_IF_RW", ONLY_IF_RW_K, KS | KE},
    {"SPECIAL", SPECIAL_K, KS | KE},
    {"ORIGIN", ORIGIN, KS | KE},
    {"o", ORIGIN, KS},
    {"org", ORIGIN, KS},
    {"OVERLAY", OVERLAY, KS | KE},
    {"PHDRS", PHDRS, KS},
    {"PROVIDE", PROVIDE, KS | KE | KW},
    {"PROVIDE_HIDDEN", PROVIDE_HIDDEN, KS | KE | KW},
    {"REGION_ALIAS", REGION_ALIAS, KS},
    {"REVERSE", REVERSE, KW},
    {"SEARCH_DIR", SEARCH_DIR, KS},
    {"SECTIONS", SECTIONS, KS},
    {"SEGMENT_START", SEGMENT_START, KS | KE},
    {"SIZEOF", SIZEOF, KS | KE},
    {"SIZEOF_HEADERS", SIZEOF_HEADERS, KS | KE},
    {"SORT_BY_NAME", SORT_BY_NAME, KW},
    {"SORT", SORT_BY_NAME, KW},
    {"SORT_BY_ALIGNMENT", SORT_BY_ALIGNMENT, KW},
    {"SORT_BY_INIT_PRIORITY", SORT_BY_INIT_PRIORITY, KW},
    {"SORT_NONE", SORT_NONE, KW},
    {"STARTUP", STARTUP, KS},
    {"SUBALIGN", SUBALIGN, KS | KE},
    {"TARGET", TARGET_K, KS},
    {"VERSION", VERSIONK, KS},
    {"VK_FEATURE", VK_FEATURE, KS},
    {"global", GLOBAL, KN},
    {"local", LOCAL, KN},
    {"extern", EXTERN, KN | KM},
    // MRI words, in upper and in lower case.
    {"ALIAS", ALIAS, KM},
    {"alias", ALIAS, KM},
    {"align", ALIGN_K, KM},
    {"ALIGNMOD", ALIGNMOD, KM},
    {"alignmod", ALIGNMOD, KM},
    {"absolute", ABSOLUTE, KM},
    {"BASE", BASE, KM},
    {"base", BASE, KM},
    {"CASE", CASE, KM},
    {"case", CASE, KM},
    {"CHIP", CHIP, KM},
    {"chip", CHIP, KM},
    {"END", ENDWORD, KM},
    {"end", ENDWORD, KM},
    {"FORMAT", FORMAT, KM},
    {"format", FORMAT, KM},
    {"LIST", LIST, KM},
    {"list", LIST, KM},
    {"LOAD", LOAD, KM},
    {"load", LOAD, KM},
    {"NAME", NAMEWORD, KM},
    {"name", NAMEWORD, KM},
    {"ORDER", ORDER, KM},
    {"order", ORDER, KM},
    {"PUBLIC", PUBLIC, KM},
    {"public", PUBLIC, KM},
    {"SECT", SECT, KM},
    {"sect", SECT, KM},
    {"START", START, KM},
    {"start", START, KM},
    {"TRUNCATE", TRUNCATE, KM},
    {"truncate", TRUNCATE, KM},
};

constexpr size_t keyword_count = sizeof keyword_list / sizeof keyword_list[0];

// The keywords sorted by text, for binary search.
struct keyword_index {
  std::array<const keyword*, keyword_count> by_text;
  keyword_index() {
    for (size_t i = 0; i < keyword_count; ++i) by_text[i] = &keyword_list[i];
    // Stable, so entries with equal text would keep their list order and keyword_token would take
    // the first one valid in the state.
    std::stable_sort(by_text.begin(), by_text.end(),
                     [](const keyword* a, const keyword* b) { return a->text < b->text; });
  }
};

const keyword_index& keywords() {
  // Built on the first lookup and kept for the life of the program.
  static const keyword_index index;
  return index;
}

// Gives the token of a keyword that matches the whole of text in the given state, or 0 when it is
// a plain name. A state without keywords passes 0 as its bit and skips the search.
int keyword_token(std::string_view text, uint8_t state_bit) {
  if (state_bit == 0) return 0;
  const auto& idx = keywords().by_text;
  auto it = std::lower_bound(idx.begin(), idx.end(), text,
                             [](const keyword* k, std::string_view t) { return k->text < t; });
  for (; it != idx.end() && (*it)->text == text; ++it)
    if (((*it)->states & state_bit) != 0) return (*it)->token;
  return 0;
}

// --- Inputs and states ----------------------------------------------------------------

constexpr int max_include_depth = 10;
constexpr int max_state_depth = 128;

struct lex_level {
  // Owned by the level; freed by end_of_input or lex_destroy.
  char* text;  // malloc'd, with a NUL after the last byte
  uint64_t len;
  // Offset of the next unread byte. lex_unread_token moves it back.
  uint64_t pos;
  const char* name;
  unsigned saved_line;     // line of the level below
  bool saved_sysrooted;    // its sysrooted flag
  bool file;               // read from a script file (not a string)
};

lex_level levels[max_include_depth];
// The level being read is levels[level_count - 1]; 0 means there is no input.
int level_count;
const char* bottom_name;  // the name of the bottom level once it has ended

lex_start_state current_state = lex_state_initial;
lex_start_state state_stack[max_state_depth];
// The stack holds just the suspended states; the active one is in current_state.
int state_depth;

// Set by lex_set_input_kind and used up by the next yylex that has no put-back token to return.
script_input_kind pending_kind;

// What lex_unread_token needs: where the last token began and the state the
// scanner was in, or the token itself when it came from no text.
struct last_token_info {
  // Index into levels. If it is no longer the top one, the text under the scanner has changed and
  // going back by position would be wrong.
  int level;
  uint64_t pos;
  unsigned line;
  lex_start_state state;
  int vers_nesting;
  int token;
  // False for the input-kind tokens, END and 0, which have no place in a level's text to return
  // to.
  bool textual;
};
last_token_info last_token;
bool have_pending_token;
int pending_token;

void script_position(const char** file_name, unsigned* line) {
  *file_name = lex_current_file_name();
  *line = lex_lineno;
}

// Takes over text, which must come from malloc; when the stack is full it is freed here instead.
// Callers set the new line and sysrooted flag only after this call, because it saves the current
// values for the level below.
void push_level(char* text, uint64_t len, const char* name, bool nested_file) {
  if (level_count >= max_include_depth) {
    free(text);
    if (nested_file)
      msg_stderr("%F:includes nested too deeply\n");
    else
      msg_stderr("%F: macros nested too deeply\n");
  }
  lex_level& l = levels[level_count++];
  l.text = text;
  l.len = len;
  l.pos = 0;
  // Kept in the pool and not in the level, since bottom_name and pointers already handed out
  // outlast the level.
  l.name = lang_pool_strdup(name != nullptr ? name : "");
  l.saved_line = lex_lineno;
  l.saved_sysrooted = input_flags.sysrooted;
  l.file = nested_file;
  msg_set_script_position_source(script_position);
}

void push_state(lex_start_state s) {
  if (state_depth >= max_state_depth) msg_stderr("%F%P:%pS: memory exhausted\n", nullptr);
  state_stack[state_depth++] = current_state;
  current_state = s;
}

// The version block and version file states fall to the default: no word is reserved there.
uint8_t keyword_bit(lex_start_state s) {
  switch (s) {
    case lex_state_script: return KS;
    case lex_state_input_list: return KI;
    case lex_state_expression: return KE;
    case lex_state_mri: return KM;
    case lex_state_wildcard: return KW;
    case lex_state_version_node: return KN;
    default: return 0;
  }
}

bool is_hex(unsigned char c) { return hex_digits.in[c]; }

unsigned digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is larger than any base in use, so convert stops at such a character.
  return 99;
}

// The value of the digits [P, END) in BASE, stopping at the first digit that
// does not fit; saturated at all ones, as strtoull does.
kam_vma convert(const char* p, const char* end, unsigned base) {
  kam_vma v = 0;
  bool overflow = false;
  for (; p < end; ++p) {
    unsigned d = digit_value(static_cast<unsigned char>(*p));
    if (d >= base) break;
    // Tests before multiplying whether v * base + d would pass 64 bits. In base 10 with v =
    // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes, while a 6 sets the flag.
    // The flag stays set, so later wrapped values of v do not matter.
    if (v > (UINT64_MAX - d) / base) overflow = true;
    v = v * base + d;
  }
  return overflow ? UINT64_MAX : v;
}

// A len of 0 means no match.
struct number_match {
  uint64_t len = 0;
  kam_vma value = 0;
  // Points into the level's text without a terminator, so scan passes it through new_string before
  // the text can go away.
  const char* digits = nullptr;  // the digits of a "0x" literal
  uint64_t digits_len = 0;
};

// "$hex", "0xhex" or decimal (a leading 0 meaning octal), then K or M.
number_match rule_a(const char* s, uint64_t n) {
  number_match m;
  uint64_t i = 0;
  bool keep = false;
  if (s[0] == '$' && n > 1 && is_hex(s[1])) {
    i = 1;
    while (i < n && is_hex(s[i])) ++i;
    m.value = convert(s + 1, s + i, 16);
  } else if (s[0] == '0' && n > 2 && (s[1] == 'x' || s[1] == 'X') && is_hex(s[2])) {
    i = 2;
    while (i < n && is_hex(s[i])) ++i;
    m.value = convert(s + 2, s + i, 16);
    keep = true;
  } else if (s[0] >= '0' && s[0] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    // The length covers all decimal digits even where octal conversion stops early: "010" gives 8,
    // and "0189" is one token of four characters with the value 1.
    m.value = s[0] == '0' ? convert(s, s + i, 8) : convert(s, s + i, 10);
  } else {
    return m;
  }
  if (i < n && (s[i] == 'K' || s[i] == 'k')) {
    // "4K" gives 4096 and "0x10K" gives 16384.
    m.value *= 1024;
    ++i;
  } else if (i < n && (s[i] == 'M' || s[i] == 'm')) {
    m.value *= 1024 * 1024;
    ++i;
  } else if (keep) {
    // Kept only without a suffix, because after scaling the digits would no longer spell the
    // value.
    m.digits = s + 2;
    m.digits_len = i - 2;
  }
  m.len = i;
  return m;
}

// A digit, digits or letters A-F, then the base letter.
number_match rule_b(const char* s, uint64_t n) {
  number_match m;
  // A leading decimal digit is required, so "0FFh" is 255 while "FFh" is left to be a name.
  if (!(s[0] >= '0' && s[0] <= '9')) return m;
  uint64_t j = 0;
  while (j < n && is_hex(s[j])) ++j;
  uint64_t digits_end;
  char base_letter;
  // This test goes first because B and D are hex digits too: "1Bh" is hex 27, not a binary number
  // followed by h. The NUL check is needed since strchr also finds the terminator of its string.
  if (j < n && strchr("HhXxOo", s[j]) != nullptr && s[j] != '\0') {
    digits_end = j;
    base_letter = s[j];
    m.len = j + 1;
  } else if (j > 1 && strchr("BbDd", s[j - 1]) != nullptr) {
    // The loop above has already run over a final B or D, so the base letter is the last character
    // matched. For "101b" j is 4, the digits are "101" and the value is 5.
    digits_end = j - 1;
    base_letter = s[j - 1];
    m.len = j;
  } else {
    return m;
  }
  unsigned base = 10;
  switch (base_letter) {
    case 'H': case 'h': case 'X': case 'x': base = 16; break;
    case 'B': case 'b': base = 2; break;
    case 'O': case 'o': base = 8; break;
    default: base = 10; break;
  }
  m.value = convert(s, s + digits_end, base);
  return m;
}

// The assignment operators, then the two-character operators.
struct op_text {
  const char* text;
  int token;
};
// scan tries these before pair_ops, so "<<=" is not cut into "<<" and "=". It keeps the longest
// match, so the order in the table does not matter.
constexpr op_text assign_ops[] = {
    {"<<=", LSHIFTEQ}, {">>=", RSHIFTEQ}, {"+=", PLUSEQ}, {"-=", MINUSEQ}, {"*=", MULTEQ},
    {"/=", DIVEQ},     {"&=", ANDEQ},     {"|=", OREQ},   {"^=", XOREQ},
};
constexpr op_text pair_ops[] = {
    {"||", OROR}, {"==", EQ}, {"!=", NE}, {">=", GE},
    {"<=", LE},   {"<<", LSHIFT}, {">>", RSHIFT}, {"&&", ANDAND},
};

struct state_rules {
  // Null in states that have no names; scan then skips the name match.
  const charset* name_start;
  const charset* name_cont;
  bool numbers_a;
  bool numbers_b;
  bool strings;
  bool hash_comment;
  bool slash_comment;
  // Characters returned as tokens under their own character code when no longer operator matches.
  const char* singles;
  bool assign;
  bool pairs;
};

state_rules rules_of(lex_start_state s) {
  switch (s) {
    case lex_state_script:
      // Pairs are off here, so "==" in script state comes out as two '=' tokens.
      return {&script_start, &script_cont, true, false, true, true, true, ">,~!+-=}{)(:;", true,
              false};
    case lex_state_input_list:
      return {&list_start, &script_cont, false, false, true, false, true, ",()", false, false};
    case lex_state_expression:
      return {&expr_start, &expr_cont, true, true, true, true, true,
              ">,&|~!?*+-/%<^=}{)(:;", true, true};
    case lex_state_mri:
      // Comments are off in this row because scan handles the MRI comment characters itself. That
      // also explains why '*' and ';' are missing from the operators.
      return {&mri_start, &mri_cont, true, true, false, false, false,
              "][>,&|~!?+-/%<^=}{)(:", true, true};
    case lex_state_wildcard:
      return {&wild_start, &wild_cont, false, false, true, true, true, "][&=}{)(;", true, false};
    case lex_state_version_block:
      // Apart from blanks and comments, only the opening brace is accepted here, and scan handles
      // it directly.
      return {nullptr, nullptr, false, false, false, true, true, "", false, false};
    case lex_state_version_file:
      return {&vfile_start, &vfile_cont, false, false, false, true, true, ",:;}", false, false};
    case lex_state_version_node:
      return {&vnode_start, &vnode_cont, false, false, true, true, true, ",:;", false, false};
    default:
      // The initial state accepts nothing but white space, so a lex_begin_ call has to come before
      // any text is scanned.
      return {nullptr, nullptr, false, false, false, false, false, "", false, false};
  }
}

void invalid_character(unsigned char c) {
  if (lex_assumed_script) {
    kam_set_error(KAM_E_UNRECOGNIZED);
    msg_stderr("%F%s: file not recognized: %E\n", lex_current_file_name());
  }
  char shown[8];
  // A printable character is shown as it is, others in octal: byte 1 appears as \001.
  if (c >= 0x20 && c < 0x7f)
    snprintf(shown, sizeof shown, "%c", c);
  else
    snprintf(shown, sizeof shown, "\\%03o", c);
  msg_stderr("%P:%pS: ignoring invalid character `%s'%s\n", nullptr, shown,
             current_state == lex_state_expression ? " in expression" : " in script");
}

// Token text goes through the pool instead of pointing into the level, whose buffer is freed at
// its end.
const char* new_string(const char* s, uint64_t n) { return lang_pool_strndup(s, n); }

// The end of the current input: END when a level below remains, else 0.
int end_of_input() {
  // Calls after the end keep returning 0.
  if (level_count == 0) {
    lex_lineno = 0;
    return 0;
  }
  lex_level& l = levels[--level_count];
  free(l.text);
  l.text = nullptr;
  // Put back what push_level saved, so the level below goes on with its own line count and flag.
  lex_lineno = l.saved_line;
  input_flags.sysrooted = l.saved_sysrooted;
  if (level_count == 0) {
    bottom_name = l.name;
    lex_lineno = 0;
    return 0;
  }
  return END;
}

// Each pass either returns a token or skips something and loops. The order of the tests matters:
// comments, strings, version braces and -l names are settled before the longest-match step, which
// would otherwise take their first characters.
int scan() {
  for (;;) {
    if (level_count == 0) return end_of_input();
    lex_level& in = levels[level_count - 1];
    // The end is judged by length, not by a NUL, so a NUL byte inside a file is reported as an
    // invalid character and scanning continues.
    if (in.pos >= in.len) return end_of_input();
    const char* s = in.text + in.pos;
    uint64_t n = in.len - in.pos;
    auto c = static_cast<unsigned char>(s[0]);
    // Noted again on each pass before anything is consumed, so after skipped blanks and comments
    // it holds the start of the token itself.
    last_token.level = level_count - 1;
    last_token.pos = in.pos;
    last_token.line = lex_lineno;
    last_token.state = current_state;
    last_token.vers_nesting = lex_vers_node_nesting;
    last_token.textual = true;

    if (c == ' ' || c == '\t' || c == '\r') {
      ++in.pos;
      continue;
    }
    if (c == '\n') {
      ++in.pos;
      ++lex_lineno;
      // MRI commands end with their line; in the other states a newline is just white space.
      if (current_state == lex_state_mri) return NEWLINE;
      continue;
    }
    state_rules r = rules_of(current_state);

    // Comments.
    if (r.slash_comment && c == '/' && n > 1 && s[1] == '*') {
      uint64_t i = 2;
      for (;;) {
        // Checked before s[i + 1] is read, which keeps the search inside the text.
        if (i + 1 >= n) msg_stderr("%F%P: EOF in comment\n");
        if (s[i] == '\n') ++lex_lineno;
        if (s[i] == '*' && s[i + 1] == '/') break;
        ++i;
      }
      in.pos += i + 2;
      continue;
    }
    if ((r.hash_comment && c == '#') ||
        (current_state == lex_state_mri && (c == '*' || c == ';' || c == '#'))) {
      uint64_t i = 0;
      while (i < n && s[i] != '\n') ++i;
      // In MRI a '#' comment swallows its newline and gives no NEWLINE. One begun by '*' or ';'
      // leaves it, so NEWLINE follows.
      if (current_state == lex_state_mri && c == '#' && i < n) {
        ++i;
        ++lex_lineno;
      }
      in.pos += i;
      continue;
    }

    // Strings.
    if (r.strings && c == '"') {
      // Without a closing quote the '"' matches nothing further down, is reported as invalid, and
      // scanning resumes right after it.
      const void* close = memchr(s + 1, '"', n - 1);
      if (close != nullptr) {
        uint64_t len = static_cast<const char*>(close) - (s + 1);
        // A string may span lines, and these still have to be counted.
        for (uint64_t i = 1; i <= len; ++i)
          if (s[i] == '\n') ++lex_lineno;
        yylval.name = new_string(s + 1, len);
        in.pos += len + 2;
        // Keywords are not looked up for quoted text, so a quoted "SECTIONS" is an ordinary name.
        return NAME;
      }
    }

    // Version-script braces.
    if (current_state == lex_state_version_block && c == '{') {
      ++in.pos;
      // The version states replace one another without a push, so a single lex_end_state leaves
      // whichever of them is active.
      current_state = lex_state_version_file;
      return '{';
    }
    if (current_state == lex_state_version_file && c == '{') {
      ++in.pos;
      current_state = lex_state_version_node;
      lex_vers_node_nesting = 0;
      return '{';
    }
    // Nesting counts the braces open inside the node. In "{ extern "C" { f; }; }" it goes from 0
    // to 1 and back to 0; the last '}' then finds 0 and returns to the version file state.
    if (current_state == lex_state_version_node && (c == '{' || c == '}')) {
      ++in.pos;
      if (c == '{') {
        ++lex_vers_node_nesting;
      } else if (lex_vers_node_nesting < 1) {
        current_state = lex_state_version_file;
      } else {
        --lex_vers_node_nesting;
      }
      return c;
    }

    // Library names in file lists.
    if (current_state == lex_state_input_list && c == '-' && n > 2 && s[1] == 'l' &&
        script_cont.in[static_cast<unsigned char>(s[2])]) {
      // "-lfoo" gives LNAME with the name "foo"; the two characters skipped here are the "-l".
      uint64_t i = 2;
      while (i < n && script_cont.in[static_cast<unsigned char>(s[i])]) ++i;
      yylval.name = new_string(s + 2, i - 2);
      in.pos += i;
      return LNAME;
    }

    // The longest of number, operator and name; on equal length a number
    // goes before an operator or keyword, and those before a name.
    number_match num;
    if (r.numbers_a) num = rule_a(s, n);
    if (r.numbers_b) {
      number_match b = rule_b(s, n);
      // For "0x10" rule_b sees only "0x", a zero with base letter x, so the four characters from
      // rule_a win.
      if (b.len > num.len) num = b;
    }
    uint64_t op_len = 0;
    int op_token = 0;
    if (r.assign) {
      for (const op_text& o : assign_ops) {
        uint64_t l = strlen(o.text);
        if (l <= n && memcmp(s, o.text, l) == 0 && l > op_len) {
          op_len = l;
          op_token = o.token;
        }
      }
    }
    if (r.pairs && op_len < 2) {
      for (const op_text& o : pair_ops) {
        if (n >= 2 && memcmp(s, o.text, 2) == 0) {
          op_len = 2;
          op_token = o.token;
        }
      }
    }
    // The NUL test is needed because strchr would find the terminator of singles.
    if (op_len == 0 && c != '\0' && strchr(r.singles, c) != nullptr) {
      op_len = 1;
      op_token = c;
    }
    uint64_t name_len = 0;
    if (r.name_start != nullptr && r.name_start->in[c]) {
      name_len = 1;
      for (;;) {
        if (name_len < n && r.name_cont->in[static_cast<unsigned char>(s[name_len])]) {
          ++name_len;
        } else if (current_state == lex_state_version_node && name_len + 1 < n &&
                   s[name_len] == ':' && s[name_len + 1] == ':') {
          // A double colon belongs to the name, so "std::f" is one identifier of six characters. A
          // single colon ends it, as in "global:".
          name_len += 2;
        } else {
          break;
        }
      }
      // In a wildcard, a name that begins with "/*" was taken as a comment above.
    }
    // A tie goes to the number: in an expression "$f0" is 240, while "$foo" matches only "$f" as a
    // number and so becomes a name of four characters.
    if (num.len > 0 && num.len >= op_len && num.len >= name_len) {
      in.pos += num.len;
      yylval.integer = num.value;
      yylval.str = num.digits != nullptr ? new_string(num.digits, num.digits_len) : nullptr;
      return INT;
    }
    // A tie goes to the operator: among wildcards "+=" could also be a name of two characters but
    // is returned as PLUSEQ.
    if (op_len > 0 && op_len >= name_len) {
      in.pos += op_len;
      yylval.token = op_token;
      return op_token;
    }
    if (name_len > 0) {
      std::string_view text(s, name_len);
      int kw = keyword_token(text, keyword_bit(current_state));
      if (kw != 0) {
        in.pos += name_len;
        if (kw == LIST && current_state == lex_state_mri) {
          // LIST takes the rest of its line with it.
          uint64_t i = name_len;
          while (i < n && s[i] != '\n') ++i;
          if (i < n) {
            ++i;
            ++lex_lineno;
          }
          // Here i counts from the start of the keyword, so the position is set anew from there,
          // replacing the step made above. Its newline is consumed too, so no NEWLINE follows.
          in.pos = last_token.pos + i;
        }
        yylval.token = kw;
        return kw;
      }
      in.pos += name_len;
      yylval.name = new_string(s, name_len);
      switch (current_state) {
        case lex_state_version_file: return VERS_TAG;
        case lex_state_version_node: return VERS_IDENTIFIER;
        default: return NAME;
      }
    }
    // Step over the byte before reporting it; otherwise the loop would meet it again forever.
    ++in.pos;
    invalid_character(c);
  }
}

}  // namespace

void lex_set_input_kind(script_input_kind kind) { pending_kind = kind; }

// A put-back token goes first, then the input-kind token, then scanned text. The input-kind token
// tells the parser what sort of input follows, before any of it is read.
int yylex() {
  if (have_pending_token) {
    // last_token stays as it was, so the same token can be put back once more.
    have_pending_token = false;
    return pending_token;
  }
  if (pending_kind != script_input_none) {
    script_input_kind kind = pending_kind;
    pending_kind = script_input_none;
    int token = 0;
    switch (kind) {
      case script_input_script: token = INPUT_SCRIPT; break;
      case script_input_mri: token = INPUT_MRI_SCRIPT; break;
      case script_input_version: token = INPUT_VERSION_SCRIPT; break;
      case script_input_section_ordering: token = INPUT_SECTION_ORDERING_SCRIPT; break;
      case script_input_dynamic_list: token = INPUT_DYNAMIC_LIST; break;
      case script_input_defsym: token = INPUT_DEFSYM; break;
      default: LANG_INTERNAL_ERROR();
    }
    last_token.textual = false;
    last_token.token = token;
    return token;
  }
  int token = scan();
  if (token == 0 || token == END || token == NEWLINE) {
    // scan may have marked trailing blanks as textual before it reached the end, so the mark is
    // cleared here. NEWLINE is real text and can be scanned again.
    if (token != NEWLINE) last_token.textual = false;
  }
  last_token.token = token;
  return token;
}

// Puts back the last token only. Normally the text is rewound, so the token is read again under
// whatever state is then current. If there is no text to return to, or a level was pushed since,
// the token itself is kept and returned before the new text.
void lex_unread_token() {
  if (!last_token.textual || last_token.level != level_count - 1) {
    have_pending_token = true;
    pending_token = last_token.token;
    return;
  }
  levels[last_token.level].pos = last_token.pos;
  lex_lineno = last_token.line;
  // Resets the active state but not state_stack, so the token must be put back before a lex_begin_
  // call or lex_end_state, not after.
  current_state = last_token.state;
  lex_vers_node_nesting = last_token.vers_nesting;
}

// Reads the whole stream into memory and makes it the new top level. The stream is not closed
// here.
void lex_include_file(FILE* stream, const char* name, bool sysrooted) {
  // A script is read to its end: a device may have none.
  if (host_fd_is_device(fileno(stream))) msg_stderr("%F%P: %s: is not a regular file\n", name);
  uint64_t cap = 16384, len = 0;
  char* text = static_cast<char*>(must_malloc(cap + 2));
  for (;;) {
    // Keeps room for a full read of 8192 bytes. After two full reads the first 16384 are used up
    // and the buffer doubles to 32768; the extra two bytes hold the NULs.
    if (cap - len < 8192) {
      cap *= 2;
      text = static_cast<char*>(must_realloc(text, cap + 2));
    }
    size_t got = fread(text + len, 1, 8192, stream);
    len += got;
    // A short read means the end of the file or an error; ferror tells which.
    if (got < 8192) {
      if (ferror(stream)) {
        free(text);
        msg_stderr("%F%P: read in flex scanner failed\n");
      }
      break;
    }
  }
  text[len] = '\0';
  text[len + 1] = '\0';
  push_level(text, len, name, true);
  lex_lineno = 1;
  input_flags.sysrooted = sysrooted;
}

// Scans a copy of text, so the caller keeps its own. Counting starts at the given line, and the
// sysrooted flag stays as it is.
void lex_push_string(const char* text, const char* name, unsigned line) {
  uint64_t len = strlen(text);
  char* copy = static_cast<char*>(must_malloc(len + 2));
  memcpy(copy, text, len);
  copy[len] = '\0';
  copy[len + 1] = '\0';
  push_level(copy, len, name, false);
  lex_lineno = line;
}

void lex_begin_script() { push_state(lex_state_script); }
void lex_begin_input_list() { push_state(lex_state_input_list); }
void lex_begin_expression() { push_state(lex_state_expression); }
void lex_begin_mri() { push_state(lex_state_mri); }
void lex_begin_wildcard() { push_state(lex_state_wildcard); }
void lex_begin_version_block() { push_state(lex_state_version_block); }
void lex_begin_version_file() { push_state(lex_state_version_file); }

// Returns to the state that was active before the matching lex_begin_ call; a call without one is
// an internal error.
void lex_end_state() {
  if (state_depth == 0) LANG_INTERNAL_ERROR();
  current_state = state_stack[--state_depth];
}

lex_start_state lex_current_state() { return current_state; }

const char* lex_current_file_name() {
  if (level_count > 0) return levels[level_count - 1].name;
  // Lets messages raised after the last token still name the input; null before any input has
  // ended.
  return bottom_name;
}

const char* lex_current_script_file() {
  // Looks at the top level only, so the answer is null while a pushed string is read, even if a
  // file lies below it.
  if (level_count > 0 && levels[level_count - 1].file) return levels[level_count - 1].name;
  return nullptr;
}

// Frees the texts still open and resets the scanner's variables, so that a later script starts in
// the initial state. The level names belong to the pool and are left alone.
void lex_destroy() {
  for (int i = 0; i < level_count; ++i) free(levels[i].text);
  level_count = 0;
  bottom_name = nullptr;
  current_state = lex_state_initial;
  state_depth = 0;
  pending_kind = script_input_none;
  have_pending_token = false;
  last_token = {};
  lex_lineno = 0;
  lex_assumed_script = false;
  lex_vers_node_nesting = 0;
  yylval = {};
}
