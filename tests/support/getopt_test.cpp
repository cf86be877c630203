// Option parsing: permutation, ordering prefixes, POSIXLY_CORRECT, "--",
// optional and required arguments, long options, abbreviations, ambiguity,
// the -W form and every message text.  Expected results are written out by
// hand; the host C library's parser is no oracle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/getopt.h"

namespace {

// Written by the parser through the flag pointer of the "quiet" entry, not by run_case. It keeps
// its value between runs, so a test that checks it must clear it first.
int verbose_flag = 0;

// The order of the entries matters, since OptoptAndIndex checks positions 4 and 6. The names are
// chosen to overlap: "ver" fits both "verbose" and "version", and "exact" is a whole name as well
// as the start of "exactly". The entry with a null name ends the table.
const struct option long_table[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"file", required_argument, nullptr, 'f'},
    {"opt", optional_argument, nullptr, 'o'},
    {"quiet", no_argument, &verbose_flag, 7},
    {"exact", no_argument, nullptr, 'e'},
    {"exactly", no_argument, nullptr, 'E'},
    {nullptr, 0, nullptr, 0},
};

// Selects which of the three parser functions run_case calls.
enum which_front { SHORT, LONG, LONG_ONLY };

// One command line with everything observable about parsing it. In the trace, "b=z@6" means that
// the call returned 'b' with optarg "z" and left optind at 6.
struct parse_case {
  const char* name;
  which_front front;
  const char* optstring;
  std::vector<std::string> args;  // args[0] is the program name
  bool posix;
  const char* trace;       // each call: result[=optarg]@optind, last one -1
  const char* final_argv;  // the vector after parsing, joined by spaces
  const char* messages;    // standard error
  // Rows that leave this out run with messages on. A row that sets 0 also expects an empty
  // messages text.
  int opterr = 1;
};

// Shows printable results as the character and the rest as a number, so the result 1 for a
// non-option and the 0 of a flag entry read as "1" and "0". The character '1' would look the same
// as the number 1, so no option in the tables should use it.
std::string result_text(int r) {
  if (r == -1) return "-1";
  if (r >= 33 && r < 127) return std::string(1, static_cast<char>(r));
  return std::to_string(r);
}

// What one run produced. last_optopt is taken only after a '?' or ':' result, and last_index stays
// -1 if no call reported a table position.
struct parse_run {
  std::string trace, final_argv, messages;
  int last_optopt = 0;
  int last_index = -1;
};

// Parses one command line to its end and records each step. The parser keeps its state in globals,
// so the state is reset before and after, which makes runs independent of their order.
parse_run run_case(const parse_case& c) {
  getopt_reset_for_tests();
  // The variable has to be in place before the first call, because the parser reads the
  // environment when a scan starts. It is also removed explicitly, as the shell that runs the
  // tests may have set it.
  if (c.posix)
    setenv("POSIXLY_CORRECT", "1", 1);
  else
    unsetenv("POSIXLY_CORRECT");
  opterr = c.opterr;
  // The parser wants writable char pointers and reorders them, so it works on a copy and the case
  // stays intact. storage must not grow after this, since argv points into its strings.
  std::vector<std::string> storage = c.args;
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  // Ends the vector with a null pointer, as main's argv does. argc does not count it.
  argv.push_back(nullptr);
  int argc = static_cast<int>(storage.size());
  parse_run out;
  testing::internal::CaptureStderr();
  // The limit stops a parser that fails to return -1. The trace then lacks its final "-1" and the
  // case fails instead of hanging.
  for (int i = 0; i < 30; ++i) {
    // Reset for each call, so a call that does not report a table position can be told from one
    // that does.
    int index = -1;
    int r;
    switch (c.front) {
      case SHORT: r = getopt(argc, argv.data(), c.optstring); break;
      case LONG: r = getopt_long(argc, argv.data(), c.optstring, long_table, &index); break;
      default: r = getopt_long_only(argc, argv.data(), c.optstring, long_table, &index); break;
    }
    if (!out.trace.empty()) out.trace += " ";
    out.trace += result_text(r);
    // Recorded after every call, errors included. A leftover argument on an option that takes none
    // would therefore show up in the trace.
    if (optarg != nullptr) out.trace += std::string("=") + optarg;
    out.trace.append("@").append(std::to_string(optind));
    if (r == '?' || r == ':') out.last_optopt = optopt;
    if (index >= 0) out.last_index = index;
    if (r == -1) break;
  }
  out.messages = testing::internal::GetCapturedStderr();
  // Joins the pointers in their order after parsing, which shows how far non-options were moved
  // behind the options.
  for (int i = 0; i < argc; ++i) {
    if (i) out.final_argv += " ";
    out.final_argv += argv[i];
  }
  // Clears the variable for tests that run later in the same process.
  unsetenv("POSIXLY_CORRECT");
  getopt_reset_for_tests();
  return out;
}

// In "permute" the scan passes over "x", returns a at 3 and b with "z" at 6, then moves the
// non-options to the end. The final optind of 4 is the place of "x" in "prog -a -b z x y w". In
// "clustered" the first result leaves optind at 1, because "-ab" still holds an unread letter, and
// it moves to 2 only after b. A ":" at the start of the option string, also behind "+", changes
// the result for a missing argument from '?' to ':'.
const parse_case cases[] = {
    {"permute", SHORT, "ab:", {"prog", "x", "-a", "y", "-b", "z", "w"}, false,
     "a@3 b=z@6 -1@4", "prog -a -b z x y w", ""},
    {"posixly correct stops", SHORT, "ab:", {"prog", "x", "-a", "y", "-b", "z", "w"}, true,
     "-1@1", "prog x -a y -b z w", ""},
    {"plus prefix stops", SHORT, "+ab:", {"prog", "x", "-a"}, false, "-1@1", "prog x -a", ""},
    {"plus prefix after options", SHORT, "+ab:", {"prog", "-a", "x", "-b", "y"}, false, "a@2 -1@2",
     "prog -a x -b y", ""},
    {"minus prefix returns non-options", SHORT, "-ab:", {"prog", "x", "-a", "y", "-b", "z", "w"}, false,
     "1=x@2 a@3 1=y@4 b=z@6 1=w@7 -1@7", "prog x -a y -b z w", ""},
    {"double dash ends options", SHORT, "ab", {"prog", "-a", "--", "-b"}, false, "a@2 -1@3", "prog -a -- -b", ""},
    {"double dash after non-options", SHORT, "ab", {"prog", "x", "-a", "--", "-b"}, false, "a@3 -1@3",
     "prog -a -- x -b", ""},
    {"single dash is a non-option", SHORT, "a", {"prog", "-", "-a"}, false, "a@3 -1@2", "prog -a -", ""},
    {"clustered", SHORT, "ab", {"prog", "-ab", "c"}, false, "a@1 b@2 -1@2", "prog -ab c", ""},
    {"attached argument", SHORT, "b:", {"prog", "-bvalue"}, false, "b=value@2 -1@2", "prog -bvalue", ""},
    {"separate argument", SHORT, "b:", {"prog", "-b", "-a"}, false, "b=-a@3 -1@3", "prog -b -a", ""},
    {"cluster then argument", SHORT, "ab:", {"prog", "-abx"}, false, "a@1 b=x@2 -1@2", "prog -abx", ""},
    {"missing argument", SHORT, "ab:", {"prog", "-b"}, false, "?@2 -1@2", "prog -b",
     "prog: option requires an argument -- b\n"},
    {"missing argument colon mode", SHORT, ":ab:", {"prog", "-a", "-b"}, false, "a@2 :@3 -1@3", "prog -a -b",
     "prog: option requires an argument -- b\n"},
    {"colon mode behind a prefix on later calls", SHORT, "+:ab:", {"prog", "-a", "-b"}, false, "a@2 :@3 -1@3",
     "prog -a -b", "prog: option requires an argument -- b\n"},
    {"prefix character is no option", SHORT, "-a", {"prog", "-a-"}, false, "a@1 ?@2 -1@2", "prog -a-",
     "prog: invalid option -- -\n"},
    {"optional argument attached", SHORT, "a::", {"prog", "-afoo"}, false, "a=foo@2 -1@2", "prog -afoo", ""},
    {"optional argument never separate", SHORT, "a::", {"prog", "-a", "foo"}, false, "a@2 -1@2", "prog -a foo", ""},
    {"unknown option", SHORT, "a", {"prog", "-q", "-a"}, false, "?@2 a@3 -1@3", "prog -q -a",
     "prog: invalid option -- q\n"},
    {"unknown option posix text", SHORT, "a", {"prog", "-q"}, true, "?@2 -1@2", "prog -q",
     "prog: illegal option -- q\n"},
    {"unknown inside cluster", SHORT, "ab", {"prog", "-aqb"}, false, "a@1 ?@1 b@2 -1@2", "prog -aqb",
     "prog: invalid option -- q\n"},
    {"colon is never an option", SHORT, "a:", {"prog", "-:"}, false, "?@2 -1@2", "prog -:",
     "prog: invalid option -- :\n"},
    {"opterr zero is silent", SHORT, "a", {"prog", "-q"}, false, "?@2 -1@2", "prog -q", "", 0},
    // Long options.
    {"exact long", LONG, "", {"prog", "--verbose", "x", "--file", "f1", "--file=f2"}, false,
     "v@2 f=f1@5 f=f2@6 -1@5", "prog --verbose --file f1 --file=f2 x", ""},
    {"abbreviation", LONG, "", {"prog", "--verb", "--fi=a"}, false, "v@2 f=a@3 -1@3", "prog --verb --fi=a", ""},
    {"ambiguous abbreviation", LONG, "", {"prog", "--ver", "--version"}, false, "?@2 V@3 -1@3",
     "prog --ver --version", "prog: option `--ver' is ambiguous\n"},
    {"exact match beats longer names", LONG, "", {"prog", "--exact"}, false, "e@2 -1@2", "prog --exact", ""},
    {"prefix of two names", LONG, "", {"prog", "--exa"}, false, "?@2 -1@2", "prog --exa",
     "prog: option `--exa' is ambiguous\n"},
    {"argument not allowed", LONG, "", {"prog", "--version=3"}, false, "?@2 -1@2", "prog --version=3",
     "prog: option `--version' doesn't allow an argument\n"},
    {"argument not allowed silent", LONG, "", {"prog", "--version=3"}, false, "?@2 -1@2", "prog --version=3", "",
     0},
    {"abbreviated name in message", LONG, "", {"prog", "--verb=1"}, false, "?@2 -1@2", "prog --verb=1",
     "prog: option `--verbose' doesn't allow an argument\n"},
    {"long argument missing", LONG, "", {"prog", "--file"}, false, "?@2 -1@2", "prog --file",
     "prog: option `--file' requires an argument\n"},
    {"long argument missing colon mode", LONG, ":", {"prog", "--fil"}, false, ":@2 -1@2", "prog --fil",
     "prog: option `--fil' requires an argument\n"},
    {"optional long", LONG, "", {"prog", "--opt", "x", "--opt=y"}, false, "o@2 o=y@4 -1@3",
     "prog --opt --opt=y x", ""},
    {"flag pointer", LONG, "", {"prog", "--quiet"}, false, "0@2 -1@2", "prog --quiet", ""},
    {"unrecognized long", LONG, "a", {"prog", "--nope=1", "-a"}, false, "?@2 a@3 -1@3", "prog --nope=1 -a",
     "prog: unrecognized option `--nope=1'\n"},
    {"long with short", LONG, "ab:", {"prog", "-a", "--verbose", "-bq"}, false, "a@2 v@3 b=q@4 -1@4",
     "prog -a --verbose -bq", ""},
    // Long options with one dash.
    {"long only short wins", LONG_ONLY, "v", {"prog", "-v"}, false, "v@2 -1@2", "prog -v", ""},
    {"long only long name", LONG_ONLY, "v", {"prog", "-verb", "-file", "x"}, false, "v@2 f=x@4 -1@4",
     "prog -verb -file x", ""},
    {"long only ambiguous", LONG_ONLY, "v", {"prog", "-ve"}, false, "?@2 -1@2", "prog -ve",
     "prog: option `-ve' is ambiguous\n"},
    {"long only unrecognized", LONG_ONLY, "", {"prog", "-nope"}, false, "?@2 -1@2", "prog -nope",
     "prog: unrecognized option `-nope'\n"},
    {"long only falls back to short", LONG_ONLY, "xy", {"prog", "-xy"}, false, "x@1 y@2 -1@2", "prog -xy", ""},
    {"long only argument not allowed", LONG_ONLY, "", {"prog", "-version=2"}, false, "?@2 -1@2",
     "prog -version=2", "prog: option `-version' doesn't allow an argument\n"},
    {"long only single char not short", LONG_ONLY, "a", {"prog", "-f", "x"}, false, "f=x@3 -1@3", "prog -f x", ""},
    // The -W form.
    {"W form separate", LONG, "W;", {"prog", "-W", "verbose"}, false, "v@3 -1@3", "prog -W verbose", ""},
    {"W form attached with value", LONG, "W;", {"prog", "-Wfile=x"}, false, "f=x@2 -1@2", "prog -Wfile=x", ""},
    {"W form needs next element", LONG, "W;", {"prog", "-W", "file", "y"}, false, "f=y@4 -1@4",
     "prog -W file y", ""},
    {"W form missing option value", LONG, "W;", {"prog", "-W", "file"}, false, "?=file@3 -1@3", "prog -W file",
     "prog: option `file' requires an argument\n"},
    {"W form unknown word", LONG, "W;", {"prog", "-W", "foo"}, false, "W=foo@3 -1@3", "prog -W foo", ""},
    {"W form ambiguous", LONG, "W;", {"prog", "-W", "ver"}, false, "?=ver@3 -1@3", "prog -W ver",
     "prog: option `-W ver' is ambiguous\n"},
    {"W form no argument allowed", LONG, "W;", {"prog", "-Wverb=1"}, false, "?=verb=1@2 -1@2", "prog -Wverb=1",
     "prog: option `-W verbose' doesn't allow an argument\n"},
    {"W form optional without value", LONG, "W;", {"prog", "-W", "opt"}, false, "o@3 -1@3", "prog -W opt", ""},
    {"W form missing word", LONG, "W;", {"prog", "-W"}, false, "?@2 -1@2", "prog -W",
     "prog: option requires an argument -- W\n"},
    {"W form without a table", SHORT, "W;", {"prog", "-W", "x"}, false, "W=x@3 -1@3", "prog -W x", ""},
};

// Carries no state of its own; it ties the table's rows to the parameterised test below.
class GetoptCases : public testing::TestWithParam<parse_case> {};

TEST_P(GetoptCases, Parse) {
  const parse_case& c = GetParam();
  parse_run r = run_case(c);
  // The trace is compared first, as a wrong result or optind there usually explains a wrong final
  // order or message as well.
  EXPECT_EQ(r.trace, c.trace);
  EXPECT_EQ(r.final_argv, c.final_argv);
  EXPECT_EQ(r.messages, c.messages);
}

// GoogleTest allows only letters, digits and underscores in these names, so other characters turn
// into "_": "W form ambiguous" becomes "W_form_ambiguous". The names must also be unique, so two
// rows may not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(All, GetoptCases, testing::ValuesIn(cases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) ch = '_';
  return n;
});

TEST(Getopt, OptoptAndIndex) {
  // The name and the expected texts are left empty here, because run_case does not read them and
  // this test looks only at the fields of the result.
  parse_run r = run_case({"", SHORT, "a", {"prog", "-q"}, false, "", "", ""});
  EXPECT_EQ(r.last_optopt, 'q');
  r = run_case({"", LONG, "", {"prog", "--ver"}, false, "", "", ""});
  // An ambiguous name points to no single entry, so optopt is 0. The unknown name further down
  // gives 0 too.
  EXPECT_EQ(r.last_optopt, 0);
  r = run_case({"", LONG, "", {"prog", "--version=1"}, false, "", "", ""});
  // Here the entry is known and only its argument is wrong, so optopt holds the entry's value.
  EXPECT_EQ(r.last_optopt, 'V');
  r = run_case({"", LONG, "", {"prog", "--nope"}, false, "", "", ""});
  EXPECT_EQ(r.last_optopt, 0);
  r = run_case({"", SHORT, "b:", {"prog", "-b"}, false, "", "", ""});
  EXPECT_EQ(r.last_optopt, 'b');
  // The table's "flag pointer" case may already have stored 7, which would let the check below
  // pass without a write.
  verbose_flag = 0;
  r = run_case({"", LONG, "", {"prog", "--quiet"}, false, "", "", ""});
  EXPECT_EQ(verbose_flag, 7);
  // "quiet" is the fifth entry, index 4. Its call returns 0, so the position is what identifies
  // the option.
  EXPECT_EQ(r.last_index, 4);
  r = run_case({"", LONG, "", {"prog", "--exactl"}, false, "", "", ""});
  // "exactl" is too long for "exact" and fits only "exactly", the entry at index 6.
  EXPECT_EQ(r.last_index, 6);
}

// The front end's pattern: a long-only pass with messages off, and on '?'
// a second look at the same element with another table and the string "-".
TEST(Getopt, RetryWithSecondTableAfterMovingBack) {
  getopt_reset_for_tests();
  unsetenv("POSIXLY_CORRECT");
  static const struct option second[] = {{"extra", required_argument, nullptr, 'X'}, {nullptr, 0, nullptr, 0}};
  std::string s0 = "prog", s1 = "in.o", s2 = "--extra=5", s3 = "-v";
  char* argv[] = {s0.data(), s1.data(), s2.data(), s3.data(), nullptr};
  // A miss in the first table is expected here and must not print a message before the second
  // table is tried.
  opterr = 0;
  std::vector<std::string> seen;
  for (;;) {
    // Remembered before the call, because the parser has already stepped past the element when it
    // returns '?'.
    int last = optind;
    int r = getopt_long_only(4, argv, "v", long_table, nullptr);
    if (r == -1) break;
    if (r == '?') {
      // Moving back makes the second call look at the same element again. "in.o" is passed over
      // once more on the way to "--extra=5".
      optind = last;
      // In a fresh scan the "-" would return "in.o" as result 1. Here the scan is already under
      // way and keeps its ordering, which is why the expected list holds only "X=5" and "v".
      r = getopt_long(4, argv, "-", second, nullptr);
    }
    seen.push_back(result_text(r) + (optarg ? std::string("=") + optarg : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"X=5", "v"}));
  // Both options now stand at 1 and 2, and the skipped "in.o" has moved behind them to 3, where
  // optind points.
  EXPECT_EQ(optind, 3);
  EXPECT_STREQ(argv[3], "in.o");
  getopt_reset_for_tests();
}

TEST(Getopt, OptindZeroRestartsAndRereadsEnvironment) {
  getopt_reset_for_tests();
  std::string s0 = "prog", s1 = "x", s2 = "-a";
  char* argv[] = {s0.data(), s1.data(), s2.data(), nullptr};
  unsetenv("POSIXLY_CORRECT");
  EXPECT_EQ(getopt(3, argv, "a"), 'a');
  EXPECT_EQ(getopt(3, argv, "a"), -1);
  // The first scan moved "-a" in front of "x", so the remaining non-option starts at 2.
  EXPECT_EQ(optind, 2);
  // The first scan has reordered argv, so the second one needs a vector in the original order.
  char* argv2[] = {s0.data(), s1.data(), s2.data(), nullptr};
  argv2[1] = s1.data();
  argv2[2] = s2.data();
  setenv("POSIXLY_CORRECT", "1", 1);
  // Setting optind to 0 asks for a complete restart, in which the environment is read again.
  // Without it the change made just above would go unnoticed.
  optind = 0;
  // The same arguments that gave 'a' before now stop at once: "x" is the first element, so optind
  // stays at 1.
  EXPECT_EQ(getopt(3, argv2, "a"), -1);
  EXPECT_EQ(optind, 1);
  unsetenv("POSIXLY_CORRECT");
  getopt_reset_for_tests();
}

}  // namespace
