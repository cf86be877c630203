// The option table and the parser: every entry in each of its dash styles,
// abbreviated and short; the messages for words that are not options; the
// help layout; the version options; @file expansion feeding the parser.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "linker/emul/emulations.h"
#include "options_test_util.h"
#include "support/alloc.h"
#include "support/argv.h"
#include "common/testutil.h"

namespace {

using optiontest::calls_of;
using optiontest::Options;
using optiontest::statements;

// What the recording emulation saw: each code and its argument.
struct seen_option {
  // The short option's character, the table's own code for a long option, or 1 for a word that is
  // not an option.
  int code;
  std::string arg;
  // Tells a missing argument from an empty one, because arg is "" in both cases.
  bool has_arg;
};
// Has static storage so that the recorder's lambda can append to it without a capture.
std::vector<seen_option> seen;

// Copies the FreeBSD PowerPC64 record, so the hooks not replaced here stay the real ones. With
// extend_options null the emulation adds no options of its own, and the parser works from the
// generic table alone.
emulation_ops recording_record() {
  emulation_ops e = elf64ppc_fbsd_emulation;
  e.emul_name = "recorder";
  e.extend_options = nullptr;
  e.take_option = [](int code) {
    seen.push_back({code, optarg != nullptr ? optarg : "", optarg != nullptr});
    return true;
  };
  return e;
}
const emulation_ops recorder = recording_record();
const emulation_ops* const recorder_list[] = {&recorder, nullptr};

class OptionTable : public Options {
 protected:
  void SetUp() override {
    Options::SetUp();
    // The list must be in place before the selection by name, since "recorder" is found only in
    // this list.
    emul_use_list_for_tests(recorder_list);
    emul_select_by_name("recorder");
    seen.clear();
  }
  // Parses ARGS from a fresh parser state and returns what was seen.
  std::vector<seen_option> recognise(const std::vector<std::string>& args) {
    // The parser keeps its position in globals such as optind. The tests parse many times in one
    // process, so without the reset a parse would start from where the last one stopped.
    getopt_reset_for_tests();
    seen.clear();
    parse(args);
    // Returned by value, so a caller's result outlives the clear() of the next call.
    return seen;
  }
};

// Entries marked DASH_EXACTLY_TWO are matched apart from the names that also accept one dash.
// shortest_unique_prefix relies on this split.
bool in_main_array(const option_table_entry& e) { return e.dash_style != DASH_EXACTLY_TWO; }

// The name as a user writes it: the part before a '=' that the table keeps
// in the name itself ("sysroot=<DIRECTORY>").
std::string spelled(const option_table_entry& e) {
  // The name must not be null; the tests skip nameless entries before they get here.
  // "sysroot=<DIRECTORY>" gives "sysroot", and a name without '=' comes back whole.
  std::string n = e.opt.name;
  const size_t eq = n.find('=');
  return eq == std::string::npos ? n : n.substr(0, eq);
}

bool name_has_equals(const option_table_entry& e) { return strchr(e.opt.name, '=') != nullptr; }

// The shortest prefix of E's spelled name that no other name of the same
// array begins with (the full name when every prefix is shared).
std::string shortest_unique_prefix(const option_table_entry& e) {
  const std::string full = spelled(e);
  // Starts at two letters and stops short of the full name, so a name of one or two letters is
  // returned whole.
  for (size_t len = 2; len < full.size(); ++len) {
    const std::string p = full.substr(0, len);
    bool unique = true;
    // Codes are not compared, so two names for the same option still block each other's prefixes,
    // and a name listed twice is returned in full.
    for (const option_table_entry& o : options_table) {
      if (&o == &e || o.opt.name == nullptr) continue;
      // The one-and-two-dash names are tried first, so a prefix of an
      // exactly-two-dash name must not begin any other name at all.
      if (in_main_array(o) != in_main_array(e) && in_main_array(e)) continue;
      // Compares only the prefix's length. A shorter name differs at its terminator and so cannot
      // match.
      if (strncmp(o.opt.name, p.c_str(), p.size()) == 0) unique = false;
    }
    if (unique) return p;
  }
  return full;
}

// The words that give E its argument "ARG" (or none).
std::vector<std::string> with_argument(const std::string& word, const option_table_entry& e,
                                       bool separate) {
  // A name that carries its own '=' is joined to its argument whatever SEPARATE says: "--sysroot"
  // becomes "--sysroot=ARG" in both rounds.
  if (name_has_equals(e)) return {word + "=ARG"};
  if (e.opt.has_arg == required_argument)
    return separate ? std::vector<std::string>{word, "ARG"} : std::vector<std::string>{word + "=ARG"};
  // An optional argument can only be joined, as a following word would be read as an input file.
  // For "--unique" the separate round gives just {"--unique"} and the joined round
  // {"--unique=ARG"}.
  if (e.opt.has_arg == optional_argument && !separate) return {word + "=ARG"};
  return {word};
}

// The ASSERT leaves only this helper, which is enough to keep got[0] from being read when nothing
// was seen; the caller's loop goes on with the next entry.
void expect_seen(const std::vector<seen_option>& got, const option_table_entry& e,
                 const std::vector<std::string>& words) {
  std::string where;
  for (const std::string& w : words) where += w + " ";
  ASSERT_EQ(got.size(), 1u) << where;
  EXPECT_EQ(got[0].code, e.opt.val) << where;
  // A required argument is expected in both spellings, an optional one only if the last word
  // contains '='. WORDS must not be empty, and with_argument returns at least one word.
  const bool wants_arg =
      e.opt.has_arg == required_argument || words.back().find('=') != std::string::npos;
  EXPECT_EQ(got[0].has_arg, wants_arg) << where;
  if (wants_arg) {
    EXPECT_EQ(got[0].arg, "ARG") << where;
  }
}

TEST_F(OptionTable, TableShapeAndShortString) {
  // Were the array larger than its list of entries, the tail would be zero-filled and this name
  // null.
  ASSERT_NE(options_table[OPTION_TABLE_SIZE - 1].opt.name, nullptr);
  EXPECT_STREQ(options_table[OPTION_TABLE_SIZE - 1].opt.name, "ctf-share-types=<method>");
  // Rebuilds the getopt short string in table order, so moving or adding a short option changes
  // the expected literal. The leading '-' makes getopt return non-option words in place, as code
  // 1.
  std::string shorts = "-";
  int codes_min = 1000, codes_max = 0;
  for (const option_table_entry& e : options_table) {
    EXPECT_EQ(e.opt.flag, nullptr);
    if (e.short_char != 0) {
      shorts += e.short_char;
      // One colon means a required argument and two an optional one, so an optional entry passes
      // through both ifs. The expected string has no "::", which is why EveryShortForm tries only
      // required and plain options.
      if (e.opt.has_arg != no_argument) shorts += ':';
      if (e.opt.has_arg == optional_argument) shorts += ':';
    }
    // Codes below OPTION_FIRST_LONG are left out, so the range covers only codes given to long
    // options. The starting values 1000 and 0 lie outside 150 to 302 and would fail the checks if
    // no such code existed.
    if (e.opt.val >= OPTION_FIRST_LONG) {
      codes_min = std::min(codes_min, e.opt.val);
      codes_max = std::max(codes_max, e.opt.val);
    }
    // An entry without help text must follow one that is shown.
    if (e.help_text == nullptr) {
      // The first entry has no earlier one whose help line it could share.
      EXPECT_NE(&e, &options_table[0]);
    }
  }
  EXPECT_EQ(shorts, "-a:A:b:c:de:Ef:F:gG:h:I:l:L:m:MnNo:O:qriR:sStT:u:vVxXy:Y:()w");
  EXPECT_EQ(codes_min, 150);
  EXPECT_LE(codes_max, 302);
}

// Every named entry in each dash style it accepts, with its argument given
// separately and joined by '='.
TEST_F(OptionTable, EveryLongFormInEachDashStyle) {
  for (const option_table_entry& e : options_table) {
    if (e.opt.name == nullptr) continue;
    std::vector<std::string> prefixes = {"--"};
    // "-l..." is always a library (-library=x names the library
    // "ibrary=x"); every other name takes one dash too.
    if (e.dash_style != DASH_EXACTLY_TWO && e.opt.name[0] != 'l') prefixes.push_back("-");
    for (const std::string& dashes : prefixes) {
      for (bool separate : {true, false}) {
        const std::vector<std::string> words = with_argument(dashes + spelled(e), e, separate);
        // The recorder claims each code it is given, so the generic handler does not act on it.
        // That lets --help and --version, which otherwise end the process, be parsed in this loop.
        expect_seen(recognise(words), e, words);
      }
    }
  }
}

TEST_F(OptionTable, EveryLongFormAbbreviated) {
  int abbreviated = 0;
  for (const option_table_entry& e : options_table) {
    if (e.opt.name == nullptr) continue;
    const std::string prefix = shortest_unique_prefix(e);
    // Counts real abbreviations only. When each shorter prefix is shared, the full name is parsed
    // again and proves nothing about abbreviating.
    if (prefix.size() < spelled(e).size()) ++abbreviated;
    std::vector<std::string> styles = {"--"};
    // One dash and one letter would be a short option; longer prefixes
    // are long options with one dash too.
    if (e.dash_style != DASH_EXACTLY_TWO && prefix.size() > 1 && prefix[0] != 'l')
      styles.push_back("-");
    for (const std::string& dashes : styles) {
      // Only the separate form is tried, so an optional argument is absent here, while a name with
      // its own '=' still gets "=ARG".
      const std::vector<std::string> words = with_argument(dashes + prefix, e, true);
      expect_seen(recognise(words), e, words);
    }
  }
  // Keeps the test from passing on full names alone if the prefix search stops finding short ones.
  EXPECT_GT(abbreviated, 100);
}

TEST_F(OptionTable, EveryShortForm) {
  for (const option_table_entry& e : options_table) {
    if (e.short_char == 0) continue;
    const std::string word = std::string("-") + e.short_char;
    std::vector<std::vector<std::string>> forms;
    if (e.opt.has_arg == required_argument) {
      // Tried as two words and glued, such as "-o 8" and "-o8". The argument is a number because
      // -G followed by anything else is taken as --shared.
      forms = {{word, "8"}, {word + "8"}};
    } else {
      forms = {{word}};
    }
    for (const auto& words : forms) {
      const std::vector<seen_option> got = recognise(words);
      ASSERT_EQ(got.size(), 1u) << word;
      // -v is the short form of --version's line but has its own code.
      EXPECT_EQ(got[0].code, e.short_char) << word;
      if (e.opt.has_arg == required_argument) {
        EXPECT_EQ(got[0].arg, "8") << word;
      }
    }
  }
}

TEST_F(OptionTable, NonOptionsComeBackInOrderAsCodeOne) {
  // "out" is consumed as the argument of -o, so four words give three results, and the files keep
  // their places around the option.
  const auto got = recognise({"a.o", "-o", "out", "b.o"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].code, 1);
  EXPECT_EQ(got[0].arg, "a.o");
  EXPECT_EQ(got[1].code, 'o');
  EXPECT_EQ(got[2].code, 1);
  EXPECT_EQ(got[2].arg, "b.o");
}

TEST_F(OptionTable, PreparedWords) {
  // -G before a number is the small-data size; otherwise --shared.
  auto got = recognise({"-G", "8"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 'G');
  // The word after -G is not a number, so it is not consumed: it comes back as a file of its own,
  // giving two results.
  got = recognise({"-G", "x.o"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, OPTION_SHARED);
  // As the last word, -G has no number after it and is --shared as well.
  got = recognise({"-G"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, OPTION_SHARED);
  // -lrpath is the library "rpath", never -rpath.
  got = recognise({"-lrpath", "-l", "c"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, 'l');
  EXPECT_EQ(got[0].arg, "rpath");
  EXPECT_EQ(got[1].arg, "c");
}

// --- The emulation's part ----------------------------------------------------------------

std::vector<std::string> emulation_log;

// Covers the three ways an emulation can join in: taking a word before the parser sees it, adding
// options, and claiming or merely watching a code. What the hooks do is written to emulation_log
// in order.
emulation_ops hooking_record() {
  emulation_ops e = elf64ppc_fbsd_emulation;
  e.emul_name = "hooking";
  e.preparse_args = [](int argc, char** argv) {
    // optind can be 0 while getopt has yet to start, and argv[0] is the program name, so only a
    // started position inside the array is looked at.
    if (optind > 0 && optind < argc && strcmp(argv[optind], "--magic") == 0) {
      emulation_log.push_back("preparse --magic");
      // Stepping past the word is what consumes it; the result 1 reports that. Without the step
      // the same "--magic" would still be next in line.
      ++optind;
      return 1;
    }
    return 0;
  };
  // Both arrays are passed by address because the reallocation may move them. The counts are the
  // old lengths, so new entries start at that index. The unnamed last pair of parameters is left
  // alone, so nothing is added there.
  e.extend_options = [](int short_len, char** shortopts, int long_count, struct option** longopts,
                        int, struct option**) {
    *shortopts = static_cast<char*>(must_realloc(*shortopts, short_len + 3));
    // Three bytes are 'P', ':' and the new terminator, written over the old terminator at
    // short_len.
    memcpy(*shortopts + short_len, "P:", 3);
    *longopts = static_cast<struct option*>(
        must_realloc(*longopts, sizeof(struct option) * (long_count + 2)));
    (*longopts)[long_count] = {"emul-opt", required_argument, nullptr, 400};
    (*longopts)[long_count + 1] = {nullptr, 0, nullptr, 0};
  };
  e.take_option = [](int code) {
    if (code == 400 || code == 'P') {
      // optarg cannot be null here, since "P:" and required_argument both demand an argument.
      emulation_log.push_back(std::to_string(code) + " " + optarg);
      return true;
    }
    if (code == OPTION_TRADITIONAL_FORMAT) {
      emulation_log.push_back("saw --traditional-format");
      return false;  // the generic handler applies it too
    }
    // Returning true stops the generic handler, so the output name keeps its default.
    if (code == 'o') {
      emulation_log.push_back("took -o");
      return true;
    }
    return false;
  };
  return e;
}
const emulation_ops hooking = hooking_record();
const emulation_ops* const hooking_list[] = {&hooking, nullptr};

// "-emul-o w" shows that an option added by the hook can be abbreviated and written with one dash,
// like the generic ones. The second "--magic" stands after a file, so the log also proves that
// preparse_args runs again during the parse and not just at its start.
TEST_F(Options, EmulationSeesEveryOptionFirstAndAddsItsOwn) {
  emul_use_list_for_tests(hooking_list);
  emul_select_by_name("hooking");
  emulation_log.clear();
  parse({"--magic", "-P", "audit.so", "--emul-opt=v", "-emul-o", "w", "--traditional-format",
         "-o", "ignored", "a.o", "--magic", "b.o"});
  EXPECT_EQ(emulation_log,
            (std::vector<std::string>{"preparse --magic", std::to_string('P') + " audit.so",
                                      "400 v", "400 w", "saw --traditional-format", "took -o",
                                      "preparse --magic"}));
  EXPECT_EQ(link_info.traditional_format, 1u);
  // Still the default, because the hook claimed -o and "ignored" was never applied.
  EXPECT_STREQ(output_filename, "a.out");
  EXPECT_EQ(statements(), (std::vector<std::string>{"a.o", "b.o"}));
}

// --- Messages ------------------------------------------------------------------------------

struct message_case {
  std::vector<std::string> args;
  // The whole text, compared exactly, so an extra or missing line fails the case too.
  const char* expected;
  // 1 goes with a fatal message. 99 goes with words after which parsing carries on, such as "-nx",
  // which only draws a warning.
  int status;
};

const message_case message_cases[] = {
    {{"--frobnicate"},
     "vk: unrecognized option '--frobnicate'\nvk: use the --help option for usage information\n", 1},
    {{"-Qfoo"}, "vk: unrecognized option '-Qfoo'\nvk: use the --help option for usage information\n",
     1},
    // A prefix of several names.
    {{"--warn-"},
     "vk: unrecognized option '--warn-'\nvk: use the --help option for usage information\n", 1},
    {{"--print-map-"},
     "vk: unrecognized option '--print-map-'\nvk: use the --help option for usage information\n",
     1},
    // An argument given to an option that takes none.
    {{"--no-undefined=yes"},
     "vk: unrecognized option '--no-undefined=yes'\n"
     "vk: use the --help option for usage information\n",
     1},
    // Missing arguments: named for the one- and two-dash styles.
    {{"--script"}, "vk: --script: missing argument\nvk: use the --help option for usage information\n",
     1},
    {{"-rpath"}, "vk: -rpath: missing argument\nvk: use the --help option for usage information\n", 1},
    {{"-Map"}, "vk: -Map: missing argument\nvk: use the --help option for usage information\n", 1},
    {{"--output"},
     "vk: unrecognized option '--output'\nvk: use the --help option for usage information\n", 1},
    {{"-T"}, "vk: unrecognized option '-T'\nvk: use the --help option for usage information\n", 1},
    {{"-"}, "", 99},
    {{"-z"}, "vk: unrecognized option '-z'\nvk: use the --help option for usage information\n", 1},
    // Grouped short options.
    {{"-nx"}, "vk: Warning: grouped short command line options are deprecated: -nx\n", 99},
    {{"-xofoo"}, "vk: Error: unable to disambiguate: -xofoo (did you mean --xofoo ?)\n", 1},
    // -r glued to more letters that name no option.
    {{"-rpath,/x"}, "vk: unrecognised option: -rpath,/x\n", 1},
};

class OptionMessages : public Options, public ::testing::WithParamInterface<message_case> {};

TEST_P(OptionMessages, ExactText) {
  const message_case& c = GetParam();
  // Runs in a child process because many of these words end the process that parses them.
  const auto r = parse_in_child(c.args);
  EXPECT_EQ(r.err, c.expected);
  EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Words, OptionMessages, ::testing::ValuesIn(message_cases));

// --- Help and version -------------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline is still kept, and a final newline adds no empty entry. Blank
    // lines inside the text are kept: "a\n\nb" gives "a", "" and "b".
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST_F(Options, HelpLayout) {
  const auto r = parse_in_child({"--help"});
  ASSERT_EQ(r.status, 0);
  // The help text is read from err as well; the child's result is used that way throughout these
  // tests.
  const std::string& out = r.err;
  const std::vector<std::string> lines = lines_of(out);
  // Stops the test before the fixed indexes below could run past the end.
  ASSERT_GT(lines.size(), 150u);
  EXPECT_EQ(lines[0], "Usage: vk [options] file...");
  EXPECT_EQ(lines[1], "Options:");
  EXPECT_EQ(lines[2], "  -a KEYWORD                  Shared library control for HP/UX compatibility");
  // These forms fill exactly 30 characters, leaving no blank before column 30, so the text moves
  // to the next line. "--accept-unknown-input-arch", checked below, ends at 29 and still fits.
  EXPECT_EQ(lines[3], "  -A ARCH, --architecture ARCH");
  EXPECT_EQ(lines[4], std::string(30, ' ') + "Set architecture");

  // Most patterns begin with a newline to pin them to the start of a line; the hidden names have
  // none, so they are ruled out anywhere in the text.
  auto contains = [&](const std::string& text) { return out.find(text) != std::string::npos; };
  EXPECT_TRUE(contains("\n  -d, -dc, -dp                Force common symbols to be defined\n"));
  EXPECT_TRUE(contains("\n  -r, -i, --relocatable       Generate relocatable output\n"));
  EXPECT_TRUE(contains("\n  -v, --version               Print version information\n"));
  EXPECT_TRUE(contains("\n  --sysroot=<DIRECTORY>       Override the default sysroot location\n"));
  EXPECT_TRUE(contains("\n  -flto, -flto-partition=     Ignored for PAZO LTO option compatibility\n"));
  EXPECT_TRUE(contains("\n  --unique [=SECTION]         Don't merge input [SECTION | orphan] sections\n"));
  EXPECT_TRUE(contains("\n  -Bstatic, -dn, -non_shared, -static\n" + std::string(30, ' ') +
                       "Do not link against shared libraries\n"));
  EXPECT_TRUE(contains("\n  --no-as-needed              Always set DT_NEEDED for dynamic libraries "
                       "mentioned on\n                                the command line\n"));
  EXPECT_TRUE(contains("\n  --sort-common [=ascending|descending]\n"));
  EXPECT_TRUE(contains("\n  --warn-constructors, --error-execstack, --no-error-execstack, "));
  EXPECT_TRUE(contains("\n  --accept-unknown-input-arch Accept input files"));
  // Hidden forms never show.
  EXPECT_FALSE(contains("add-needed"));
  EXPECT_FALSE(contains("noinhibit_exec"));
  EXPECT_FALSE(contains("dll-verbose"));
  EXPECT_FALSE(contains("warn-shared-textrel"));
  EXPECT_TRUE(contains("\n  @FILE                       Read options from FILE\n"
                       "vk: supported targets: elf64-powerpc-freebsd elf64-powerpc "));
  EXPECT_TRUE(contains("\nvk: supported emulations: elf64ppc_fbsd elf64ppc elf32ppc_fbsd elf32ppc\n"
                       "vk: emulation specific options:\nELF emulations:\n"));
  EXPECT_TRUE(contains("\n                                Default: none\n"));
  EXPECT_TRUE(contains("\n  -z text                     Treat DT_TEXTREL in output as error\n"));
  EXPECT_TRUE(contains("\n  -z notext                   Don't treat DT_TEXTREL in output as error (default)\n"));
  EXPECT_TRUE(contains("\n\nReport bugs to "));

  // Every option line puts its text at column 30, or ends after forms too
  // wide for that and the text follows on a line of its own; continuation
  // lines start at column 32 (45 for the second level).
  const std::string pad(30, ' ');
  // Skips the usage and "Options:" lines and stops at @FILE, after which the targets and emulation
  // options follow a different layout.
  for (size_t i = 2; i < lines.size() && lines[i].rfind("  @FILE", 0) != 0; ++i) {
    const std::string& l = lines[i];
    if (l.rfind("  -", 0) == 0) {
      const bool text_here = l.size() > 30 && l[29] == ' ' && l[30] != ' ';
      // The match with 30 blanks guarantees that length, and index 30 of a string of just 30
      // characters reads its terminator, so no further bound check is needed.
      const bool text_below = i + 1 < lines.size() && lines[i + 1].rfind(pad, 0) == 0 &&
                              lines[i + 1][30] != ' ';
      EXPECT_TRUE(text_here || text_below) << l;
    } else {
      // An empty line gives npos and fails, so blank lines are not accepted inside the option
      // list.
      const size_t text = l.find_first_not_of(' ');
      EXPECT_TRUE(text == 30 || text == 32 || text == 45) << l;
    }
  }
}

TEST_F(Options, HelpMarksTheTextRelocationDefault) {
  // Set in the parent before the child starts, so the child prints with this value. "(default)"
  // then moves from the notext line, where HelpLayout finds it, to the text line.
  link_info.textrel_check = 2;
  const auto r = linkertest::run_in_child_both([] { options_print_help(); });
  EXPECT_NE(r.err.find("\n  -z text                     Treat DT_TEXTREL in output as error (default)\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("\n  -z textoff                  Don't treat DT_TEXTREL in output as error\n"),
            std::string::npos);
}

TEST_F(Options, VersionOptions) {
  const std::string plain = "ZUNT vk (ZUNT Pelmix) 1.00\n";
  const std::string with_list = plain +
                                "  Supported emulations:\n   elf64ppc_fbsd\n   elf64ppc\n"
                                "   elf32ppc_fbsd\n   elf32ppc\n";
  auto r = parse_in_child({"-v"});
  EXPECT_EQ(r.err, plain);
  EXPECT_EQ(r.status, 99);
  r = parse_in_child({"-V"});
  EXPECT_EQ(r.err, with_list);
  EXPECT_EQ(r.status, 99);
  // Unlike -v, --version ends the process with status 0 although a file follows.
  r = parse_in_child({"--version", "a.o"});
  EXPECT_EQ(r.err, plain);
  EXPECT_EQ(r.status, 0);

  // Parsed again in this process, because variables set in a child are lost when it exits.
  parse({"-v"});
  EXPECT_TRUE(link_args.version_printed);
  EXPECT_EQ(reloc_overflow_limit, 10);
}

TEST_F(Options, TargetHelpAndPrintSysroot) {
  auto r = parse_in_child({"--target-help"});
  EXPECT_EQ(r.status, 0);
  // The two PowerPC64 emulations describe their own options.
  EXPECT_EQ(r.err.rfind("elf64ppc_fbsd: \n  -z dynamic-undefined-weak ", 0), 0u);
  EXPECT_NE(r.err.find("\nelf64ppc: \n  -z dynamic-undefined-weak "), std::string::npos);
  lang_sysroot = "/sys/root";
  r = parse_in_child({"--print-sysroot"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "/sys/root\n");
  lang_sysroot = "";
  // An empty sysroot prints nothing at all, not even the newline.
  r = parse_in_child({"--print-sysroot"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// --- Response files --------------------------------------------------------------------------

TEST_F(Options, ResponseFilesNestAndExpandInPlace) {
  vktest::scratch_dir dir;
  const std::string inner = dir.file("inner.rsp");
  const std::string outer = dir.file("outer.rsp");
  // Yields four words: "-L", "dir with space", "-lm" and "quoted "name".o". Quotes of either kind
  // keep blanks inside a word, and the newline separates words as a blank does.
  vktest::write_file(inner, "-L 'dir with space' -lm\n\"quoted \\\"name\\\".o\"\n");
  // The escaped blank keeps "out file" one word. The nested file stands in the middle, so its
  // words must land before second.o.
  vktest::write_file(outer, "-o out\\ file @" + inner + " second.o\n");

  // The word naming a file that does not exist stays as it is and ends up as an input statement.
  std::vector<std::string> words = {"vk", "first.o", "@" + outer, "@" + dir.file("missing.rsp"),
                                    "last.o"};
  std::vector<char*> raw;
  for (std::string& w : words) raw.push_back(keep(w));
  raw.push_back(nullptr);
  // Does not count the closing null pointer, as with main's argc.
  int argc = static_cast<int>(words.size());
  char** argv = raw.data();
  // Takes both addresses because expansion changes the count and can put a new array in place of
  // raw's own storage.
  argv_expand_response_files(&argc, &argv);
  // The parser may replace words; keep the expanded ones to release.
  const std::vector<char*> expanded(argv, argv + argc);
  options_parse(argc, argv);

  EXPECT_STREQ(output_filename, "out file");
  EXPECT_EQ(calls_of(OPTCALL_SEARCH_DIR), std::vector<std::string>{"dir with space"});
  const std::vector<std::string> expected = {
      "first.o", "-lm", "quoted \"name\".o", "second.o", "@" + dir.file("missing.rsp"), "last.o"};
  EXPECT_EQ(statements(), expected);
  // A different pointer means that the expansion allocated the array, which must then be released;
  // otherwise raw still owns it.
  if (argv != raw.data()) {
    // Puts back the pointers saved before the parse, so that argv_release gets the words the
    // expansion produced and not replacements made by the parser. options_parse received argc by
    // value, so the length still matches.
    std::copy(expanded.begin(), expanded.end(), argv);
    argv_release(argv);
  }
}

}  // namespace
