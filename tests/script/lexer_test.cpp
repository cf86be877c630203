// The script scanner: tokens per start state (numbers in every form, names
// with each state's characters, keywords, strings, comments, operators),
// line counting, invalid characters, the include stack and its limits, the
// start-state stack, the parse markers and giving a token back.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "script_test_util.h"

namespace {

using scripttest::capture_stderr;
using scripttest::Script;

// Scans short texts and compares the tokens, written out as one readable string, with an expected
// string. tokens_of pushes a text, enters one start state and joins what describe makes of each
// token until yylex returns 0. describe reads the global yylval, so it has to run before the next
// yylex call. The input stack, the state stack and the line counter are global too, which is why
// the tests end their states or call lex_destroy between scans. Scans that end the process run in
// a child, whose exit status and standard error are compared.
struct named {
  int token;
  const char* label;
};

// Tokens with a fixed spelling in the expected strings. A token without a row here still shows up,
// through the fallbacks at the end of describe, so an unexpected token gives a readable mismatch.
constexpr named labels[] = {
    {END, "END"},         {NEWLINE, "NL"},          {PLUSEQ, "+="},
    {MINUSEQ, "-="},      {MULTEQ, "*="},           {DIVEQ, "/="},
    {LSHIFTEQ, "<<="},    {RSHIFTEQ, ">>="},        {ANDEQ, "&="},
    {OREQ, "|="},         {XOREQ, "^="},            {OROR, "||"},
    {ANDAND, "&&"},       {EQ, "=="},               {NE, "!="},
    {LE, "<="},           {GE, ">="},               {LSHIFT, "<<"},
    {RSHIFT, ">>"},       {LENGTH, "LENGTH"},       {ORIGIN, "ORIGIN"},
    {SECTIONS, "SECTIONS"}, {ALIGN_K, "ALIGN"},     {KEEP, "KEEP"},
    {SORT_BY_NAME, "SORT_BY_NAME"}, {GLOBAL, "global"}, {LOCAL, "local"},
    {EXTERN, "extern"},   {LOAD, "LOAD"},           {ALIAS, "ALIAS"},
    {ENDWORD, "ENDWORD"}, {LIST, "LIST"},           {AS_NEEDED, "AS_NEEDED"},
    {NOLOAD, "NOLOAD"},   {SIZEOF, "SIZEOF"},       {INCLUDE, "INCLUDE"},
    {INPUT_SCRIPT, "<script>"}, {INPUT_VERSION_SCRIPT, "<version>"},
    {INPUT_DEFSYM, "<defsym>"}, {INPUT_DYNAMIC_LIST, "<dynlist>"},
    {INPUT_MRI_SCRIPT, "<mri>"}, {INPUT_SECTION_ORDERING_SCRIPT, "<order>"},
    {EXCLUDE_FILE, "EXCLUDE_FILE"}, {PROVIDE, "PROVIDE"}, {DEFINED, "DEFINED"},
};

// Turns the token just returned by yylex into text. The value part comes from yylval, which
// belongs to the latest token alone.
std::string describe(int tok) {
  switch (tok) {
    case INT: {
      std::string s = "INT:" + std::to_string(yylval.integer);
      // A number written with 0x and no size suffix also carries its digits as text: 0X1f gives
      // "INT:31/1f", while 0x1fk gives "INT:31744" (31 * 1024) and $ff gives "INT:255".
      if (yylval.str != nullptr) s += std::string("/") + yylval.str;
      return s;
    }
    case NAME: return std::string("NAME:") + yylval.name;
    case LNAME: return std::string("LNAME:") + yylval.name;
    case VERS_TAG: return std::string("TAG:") + yylval.name;
    case VERS_IDENTIFIER: return std::string("ID:") + yylval.name;
    default: break;
  }
  // Searched before the single-character fallback below, so a token with a label is shown by it
  // whatever its number is.
  for (const named& n : labels)
    if (n.token == tok) return n.label;
  // The parser's one-character tokens are their own character codes, so below 256 the number can
  // be printed as the character.
  if (tok < 256) return std::string("'") + static_cast<char>(tok) + "'";
  return "<" + std::to_string(tok) + ">";
}

// Every token of TEXT scanned in STATE, separated by spaces.
std::string tokens_of(const char* text, lex_start_state state) {
  lex_push_string(text, "test", 1);
  // A state without its own line falls to the default and the text is then scanned in whatever
  // state is current.
  switch (state) {
    case lex_state_script: lex_begin_script(); break;
    case lex_state_input_list: lex_begin_input_list(); break;
    case lex_state_expression: lex_begin_expression(); break;
    case lex_state_mri: lex_begin_mri(); break;
    case lex_state_wildcard: lex_begin_wildcard(); break;
    case lex_state_version_block: lex_begin_version_block(); break;
    case lex_state_version_file: lex_begin_version_file(); break;
    default: break;
  }
  std::string out;
  // The bound turns a scanner that stops making progress into a failed comparison after 1000
  // tokens instead of a test that hangs.
  for (int guard = 0; guard < 1000; ++guard) {
    int tok = yylex();
    if (tok == 0) break;
    if (!out.empty()) out += ' ';
    out += describe(tok);
  }
  // Takes back the one state begun by the switch, so that a following call starts from the same
  // state stack.
  lex_end_state();
  return out;
}

// One scan and its whole outcome. Standard error is compared in full, so an empty err demands that
// the scan reports nothing.
struct lex_case {
  lex_start_state state;
  const char* text;
  const char* tokens;
  const char* err;  // standard error
};

// Several rows scan the same characters in different states. 12h is INT:12 and NAME:h in a script
// but INT:18 in an expression, where the h suffix means base 16; likewise 17o is 15 and 101B is 5.
// In a script 08 gives 0, as octal reading stops at the 8, and 10M gives 10 * 1048576 = 10485760.
// A number too large for 64 bits stays at 18446744073709551615. Adding a row needs no other
// change.
const lex_case lex_cases[] = {
    // Numbers: rule A everywhere numbers are read, rule B in expressions and MRI.
    {lex_state_script, "0x10K $10 12h 010 08 10M 0X1f 0x1fk $ff 4k",
     "INT:16384 INT:16 INT:12 NAME:h INT:8 INT:0 INT:10485760 INT:31/1f INT:31744 INT:255 "
     "INT:4096",
     ""},
    {lex_state_expression, "12h 1b 10d 0x 0x10K 17o 101B 1bh 0x1b ff 99999999999999999999",
     "INT:18 INT:1 INT:10 INT:0 INT:16384 INT:15 INT:5 INT:27 INT:27/1b NAME:ff "
     "INT:18446744073709551615",
     ""},
    {lex_state_mri, "$1F 12H 7 0x10", "INT:31 INT:18 INT:7 INT:16/10", ""},
    // Names and keywords per state.
    {lex_state_script, "len l o org length LENGTH ORIGIN SECTIONS SECTIONSX",
     "LENGTH LENGTH ORIGIN ORIGIN NAME:length LENGTH ORIGIN SECTIONS NAME:SECTIONSX", ""},
    {lex_state_script, "a=b /lib/libc.so.7 x+y,z:w[0]~ $sym \\dir\\f",
     "NAME:a=b NAME:/lib/libc.so.7 NAME:x+y,z:w[0]~ NAME:$sym NAME:\\dir\\f", ""},
    {lex_state_script, "x = y ; { } ( ) : , ! ~ + - > += -= *= /= <<= >>= &= |= ^=",
     "NAME:x '=' NAME:y ';' '{' '}' '(' ')' ':' ',' '!' '~' '+' '-' '>' += -= *= /= <<= >>= "
     "&= |= ^=",
     ""},
    {lex_state_expression, "a.b/c~d x+y len SIZEOF NOLOAD ALIGN(8) SECTIONS",
     "NAME:a.b/c~d NAME:x '+' NAME:y NAME:len SIZEOF NOLOAD ALIGN '(' INT:8 ')' NAME:SECTIONS",
     ""},
    {lex_state_expression, "a<<b>>c||d&&e==f!=g<=h>=i?j:k%l^m|n&o*p/q<r>s-t<<=u",
     "NAME:a << NAME:b >> NAME:c || NAME:d && NAME:e == NAME:f != NAME:g <= NAME:h >= NAME:i "
     "'?' NAME:j ':' NAME:k '%' NAME:l '^' NAME:m '|' NAME:n '&' NAME:o '*' NAME:p/q "
     "'<' NAME:r '>' NAME:s '-' NAME:t <<= NAME:u",
     ""},
    {lex_state_input_list, "-lc foo.o ( AS_NEEDED ( -lm ) ) ~/x",
     "LNAME:c NAME:foo.o '(' AS_NEEDED '(' LNAME:m ')' ')' NAME:~/x", ""},
    {lex_state_wildcard, "*(.text .text.*) KEEP(*crtbegin?.o(.ctors)) SORT(.a[bc]*) =0x90",
     "NAME:* '(' NAME:.text NAME:.text.* ')' KEEP '(' NAME:*crtbegin?.o '(' NAME:.ctors ')' ')' "
     "SORT_BY_NAME '(' NAME:.a[bc]* ')' '=' NAME:0x90",
     ""},
    {lex_state_wildcard, "EXCLUDE_FILE(*a.o) PROVIDE /* note */ x", "EXCLUDE_FILE '(' NAME:*a.o ')' PROVIDE NAME:x",
     ""},
    {lex_state_version_file,
     "VERS_1.0 { global: foo; a::b; \"x y\"; local: *; }; VERS_2 { extern \"C++\" { ns::*; }; } VERS_1.0;",
     "TAG:VERS_1.0 '{' global ':' ID:foo ';' ID:a::b ';' NAME:x y ';' local ':' ID:* ';' '}' "
     "';' TAG:VERS_2 '{' extern NAME:C++ '{' ID:ns::* ';' '}' ';' '}' TAG:VERS_1.0 ';'",
     ""},
    {lex_state_version_block, "{ V1 { a; }; }", "'{' TAG:V1 '{' ID:a ';' '}' ';' '}'", ""},
    {lex_state_mri, "LOAD foo.o * rest\nload b ; c\nalias a,b # x\nEND",
     "LOAD NAME:foo.o NL LOAD NAME:b NL ALIAS NAME:a ',' NAME:b ENDWORD", ""},
    {lex_state_mri, "LIST anything at all\nend", "LIST ENDWORD", ""},
    // Comments and strings.
    {lex_state_script, "/* a /* b */ x # y\nz", "NAME:x NAME:z", ""},
    {lex_state_script, "\"a b*(c)\" \"\"", "NAME:a b*(c) NAME:", ""},
    // Characters that start no token.
    {lex_state_expression, "a @ b", "NAME:a NAME:b",
     "vk:test:1: ignoring invalid character `@' in expression\n"},
    {lex_state_script, "a\x01\f b\n\"open", "NAME:a NAME:b NAME:open",
     "vk:test:1: ignoring invalid character `\\001' in script\n"
     "vk:test:1: ignoring invalid character `\\014' in script\n"
     "vk:test:2: ignoring invalid character `\"' in script\n"},
    {lex_state_input_list, "- 1abc", "NAME:abc",
     "vk:test:1: ignoring invalid character `-' in script\n"
     "vk:test:1: ignoring invalid character `1' in script\n"},
    {lex_state_version_file, "a-b", "TAG:a TAG:b",
     "vk:test:1: ignoring invalid character `-' in script\n"},
};

TEST_F(Script, TokensPerStartState) {
  for (const lex_case& c : lex_cases) {
    // The rows share the same assertion lines, so the scanned text is what tells a failing row
    // apart.
    SCOPED_TRACE(c.text);
    std::string toks;
    // Tokens and messages come from the same scan: the lambda stores the tokens by reference while
    // standard error is being captured.
    std::string err = capture_stderr([&] { toks = tokens_of(c.text, c.state); });
    EXPECT_EQ(toks, c.tokens);
    EXPECT_EQ(err, c.err);
    // Drops whatever input, states and line count the row left, so that a failing row cannot upset
    // the next one.
    lex_destroy();
  }
}

// Rejected bytes are reported on standard error only: nothing reaches
// standard output, in any state.
TEST_F(Script, RejectedBytesNeverReachStandardOutput) {
  // Done in a child because descriptor 1 is replaced below, which would otherwise swallow the test
  // program's own output.
  auto r = vktest::run_in_child([] {
    FILE* out = tmpfile();
    // Standard output now goes to a regular file, whose length shows afterwards whether a byte was
    // written.
    dup2(fileno(out), 1);
    const lex_start_state states[] = {lex_state_script, lex_state_input_list,
                                      lex_state_expression, lex_state_wildcard,
                                      lex_state_version_file};
    for (lex_start_state s : states) {
      tokens_of("- @ 1", s);
      lex_destroy();
    }
    // Bytes still waiting in the stdio buffer would not count in the file's length, so they are
    // pushed out before measuring.
    fflush(stdout);
    // Seeking to the end returns the file's length. Anything but 0 leaves with 98, which differs
    // from the 99 expected when the function runs to its end.
    if (ftell(out) != 0 || lseek(1, 0, SEEK_END) != 0) _exit(98);
  });
  EXPECT_EQ(r.status, 99);
  // Shows that the scans did reject a character, so the empty standard output is not merely the
  // result of nothing happening.
  EXPECT_NE(r.err.find("vk:test:1: ignoring invalid character `@' in script\n"),
            std::string::npos);
}

// Line numbers: newlines in comments and in quoted strings count.
TEST_F(Script, LineNumbers) {
  lex_push_string("a\n/*\n\n*/ b \"x\ny\"\nc # d\ne", "t", 1);
  lex_begin_script();
  std::vector<unsigned> lines;
  while (yylex() != 0) lines.push_back(lex_lineno);
  EXPECT_EQ(lines, (std::vector<unsigned>{1, 4, 5, 6, 7}));
  EXPECT_EQ(lex_lineno, 0u);  // the bottom level has ended
}

TEST_F(Script, MarkersComeFirst) {
  // Pairs each input kind with the marker token that tells the parser which grammar to follow.
  const std::pair<script_input_kind, int> kinds[] = {
      {script_input_script, INPUT_SCRIPT},
      {script_input_mri, INPUT_MRI_SCRIPT},
      {script_input_version, INPUT_VERSION_SCRIPT},
      {script_input_section_ordering, INPUT_SECTION_ORDERING_SCRIPT},
      {script_input_dynamic_list, INPUT_DYNAMIC_LIST},
      {script_input_defsym, INPUT_DEFSYM},
  };
  for (auto [kind, marker] : kinds) {
    lex_push_string("x", "m", 1);
    lex_begin_script();
    // The marker comes out once, ahead of the text: for "x" the sequence is marker, NAME, 0.
    lex_set_input_kind(kind);
    EXPECT_EQ(yylex(), marker);
    EXPECT_EQ(yylex(), NAME);
    EXPECT_EQ(yylex(), 0);
    lex_end_state();
  }
  auto r = vktest::run_in_child([] {
    // A kind that has no marker stops the program inside yylex with status 1, hence the child
    // process.
    lex_set_input_kind(static_cast<script_input_kind>(7));
    yylex();
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("internal error"), std::string::npos) << r.err;
}

// A token read in the wrong state is given back and read again in the next.
TEST_F(Script, UnreadRescansInTheNewState) {
  // One text is consumed piece by piece in several states, so each step below depends on how much
  // the steps before it have read.
  lex_push_string("12h { V { a; }; }", "u", 1);
  lex_begin_script();
  ASSERT_EQ(yylex(), INT);
  EXPECT_EQ(yylval.integer, 12u);
  // The script state took just "12" and left the h. Giving the token back lets the expression
  // state read "12h" as one number, 0x12 = 18.
  lex_unread_token();
  lex_begin_expression();
  ASSERT_EQ(yylex(), INT);
  EXPECT_EQ(yylval.integer, 18u);
  lex_end_state();
  // A brace that changed the state is given back with the state it was read in.
  lex_begin_version_block();
  ASSERT_EQ(yylex(), '{');
  // Reading the brace moved the scanner on to the version file state, so giving it back has to
  // undo the state as well as the text.
  EXPECT_EQ(lex_current_state(), lex_state_version_file);
  lex_unread_token();
  EXPECT_EQ(lex_current_state(), lex_state_version_block);
  // Reading the brace a second time changes the state again, which is why the V after it comes out
  // as a version tag.
  EXPECT_EQ(yylex(), '{');
  EXPECT_EQ(yylex(), VERS_TAG);
  // Two begins are still open at this point, the version block's and the script's.
  lex_end_state();
  lex_end_state();
  // END and the end of input come back as themselves.
  lex_destroy();
  // With two empty texts stacked, the end of the upper one gives END and the end of the lowest
  // gives 0.
  lex_push_string("", "bottom", 1);
  lex_push_string("", "top", 1);
  EXPECT_EQ(yylex(), END);
  // The END given back must not close a second level: the next call returns END again, and the 0
  // of the bottom text follows after it.
  lex_unread_token();
  EXPECT_EQ(yylex(), END);
  EXPECT_EQ(yylex(), 0);
  lex_unread_token();
  EXPECT_EQ(yylex(), 0);
}

// Creates or replaces the file NAME in DIR and returns its path for the caller to open.
std::string write_temp(const std::string& dir, const char* name, const char* text) {
  std::string path = dir + "/" + name;
  FILE* f = fopen(path.c_str(), "w");
  fputs(text, f);
  fclose(f);
  return path;
}

TEST_F(Script, IncludeStackRestoresLineNameAndSysroot) {
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array.
  char tmpl[] = "/tmp/vk-lex-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = write_temp(dir, "main.ld", "a\nb\n");
  FILE* f = fopen(path.c_str(), "r");
  lex_include_file(f, "main.ld", false);
  // The stream stays the caller's and is closed before the first token is read, so the scanner
  // must have taken the contents during lex_include_file.
  fclose(f);
  lex_begin_script();
  EXPECT_EQ(yylex(), NAME);  // a, line 1
  EXPECT_EQ(lex_lineno, 1u);
  lex_push_string("\n\nx", "--defsym", 7);
  EXPECT_TRUE(input_flags.sysrooted == 0);
  EXPECT_STREQ(lex_current_file_name(), "--defsym");
  EXPECT_EQ(yylex(), NAME);
  EXPECT_EQ(lex_lineno, 9u);
  std::string inc = write_temp(dir, "inc.ld", "y");
  FILE* g = fopen(inc.c_str(), "r");
  // The last argument marks the file as coming from the sysroot; the flag holds while this level
  // is on top.
  lex_include_file(g, "inc.ld", true);
  fclose(g);
  EXPECT_EQ(input_flags.sysrooted, 1);
  EXPECT_EQ(yylex(), NAME);
  EXPECT_STREQ(yylval.name, "y");
  // The end of inc.ld puts back the flag, name and line of the level below it.
  EXPECT_EQ(yylex(), END);
  EXPECT_EQ(input_flags.sysrooted, 0);
  EXPECT_STREQ(lex_current_file_name(), "--defsym");
  EXPECT_EQ(lex_lineno, 9u);
  EXPECT_EQ(yylex(), END);
  EXPECT_STREQ(lex_current_file_name(), "main.ld");
  // Still 1, because the newline after a has not been read yet; reading b moves the count to 2.
  EXPECT_EQ(lex_lineno, 1u);
  EXPECT_EQ(yylex(), NAME);
  EXPECT_STREQ(yylval.name, "b");
  EXPECT_EQ(lex_lineno, 2u);
  // The lowest level ends with 0 instead of END. The line count drops to 0 while the file name
  // stays.
  EXPECT_EQ(yylex(), 0);
  EXPECT_EQ(lex_lineno, 0u);
  EXPECT_STREQ(lex_current_file_name(), "main.ld");
  lex_end_state();
  std::string cmd = "rm -rf " + dir;
  EXPECT_EQ(system(cmd.c_str()), 0);
}

// Fatal scanner errors end through the program's exit path with status 1.
TEST_F(Script, FatalErrors) {
  char tmpl[] = "/tmp/vk-lex-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = write_temp(dir, "f.ld", "x");
  // A scan expected to end the process. std::function lets functions that capture the temporary
  // paths sit beside those that capture nothing.
  struct fatal_case {
    const char* what;
    std::function<void()> fn;
    const char* err;
  };
  const fatal_case cases[] = {
      {"comment", [] { tokens_of("a /* b\n", lex_state_script); }, "vk: EOF in comment\n"},
      {"files",
       [&] {
         // Ten levels fit, so the eleventh pass ends the process inside lex_include_file.
         for (int i = 0; i < 11; ++i) {
           FILE* f = fopen(path.c_str(), "r");
           lex_include_file(f, "f.ld", false);
           fclose(f);
         }
       },
       ":includes nested too deeply\n"},
      {"texts",
       [] {
         for (int i = 0; i < 11; ++i) lex_push_string("x", "t", 1);
       },
       ": macros nested too deeply\n"},
      {"read",
       [&] {
         // A directory can be opened for reading, but reading from it fails, which reaches the
         // scanner's read error.
         FILE* f = fopen(dir.c_str(), "r");
         lex_include_file(f, "dir", false);
       },
       "vk: read in flex scanner failed\n"},
      {"states",
       [] {
         lex_push_string("x", "deep.ld", 3);
         // States are begun without being ended until the state stack reaches its limit; the
         // message carries the name and line of the text pushed above.
         for (int i = 0; i < 100000; ++i) lex_begin_expression();
       },
       "vk:deep.ld:3: memory exhausted\n"},
      {"assumed",
       [] {
         // With this flag an invalid character is fatal and the input is reported as an
         // unrecognized file. It is set in the child, so the parent's flag stays as it was.
         lex_assumed_script = true;
         tokens_of("a \x7f", lex_state_script);
       },
       "test: file not recognized: file format not recognized\n"},
  };
  for (const fatal_case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = vktest::run_in_child(c.fn);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // Ten levels are allowed.
  for (int i = 0; i < 10; ++i) lex_push_string("x", "t", 1);
  std::string cmd = "rm -rf " + dir;
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
