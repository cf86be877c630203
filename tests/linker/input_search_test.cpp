// Input search and opening: the order in which -l names are looked for,
// the messages for files that do not fit or are missing, sysroot prefixes,
// remapping files, script files, the error-handling program and the check
// that the output is not one of the inputs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "input_test_util.h"
#include "linker/front_hooks.h"
#include "support/host.h"

namespace {

using inputtest::InputFixture;
using inputtest::replace_all;

class InputSearch : public InputFixture {};

// --- Search order and messages ----------------------------------------------------------

struct placed_file {
  const char* path;  // relative to the scratch directory
  const char* what;  // an object key, "ar:<key>" for an archive of it, or "text:<contents>"
};

// One -l lookup. The files are created below a scratch directory, and the text the child writes is
// compared with expected after the directory's real path has been replaced by $D.
struct search_case {
  const char* title;
  std::vector<placed_file> files;
  std::vector<const char*> dirs;  // -L, in order
  const char* name;               // as given to -l
  bool dynamic;                   // -Bdynamic (true) or -Bstatic
  const char* expected;           // standard error, then "=> <found or ->", $D the directory
};

void place(const std::string& dir, const placed_file& f) {
  const std::string path = dir + "/" + f.path;
  const std::string what = f.what;
  std::string parent = path.substr(0, path.rfind('/'));
  // Creates one level only, so a path in the table may have a single directory part. The result is
  // ignored because the directory usually exists already, made from the list of -L directories.
  mkdir(parent.c_str(), 0755);
  // rfind with position 0 can match only at the start, which makes it a test for a prefix.
  if (what.rfind("ar:", 0) == 0)
    inputtest::make_archive(path, what.substr(3));
  else if (what.rfind("text:", 0) == 0)
    vktest::write_file(path, what.substr(5));
  else
    inputtest::copy_file(inputtest::objects().at(what), path);
}

// With dynamic set, lib<name>.so is tried before lib<name>.a in one directory before the next
// directory is looked at. With -Bstatic only the archive counts, and a shared library is passed
// over without a message. A candidate that exists but does not fit the output is reported as
// skipped, and the search goes on: in the case of the other class, a/libfoo.so is skipped and
// a/libfoo.a in the same directory is taken.
const search_case search_cases[] = {
    {"archive only in the second directory",
     {{"a/other.o", "be64"}, {"b/libfoo.a", "ar:be64"}},
     {"a", "b"},
     "foo",
     true,
     "=> $D/b/libfoo.a\n"},
    {"shared library before the archive of the same directory",
     {{"a/libfoo.a", "ar:be64"}, {"a/libfoo.so", "so64"}},
     {"a"},
     "foo",
     true,
     "=> $D/a/libfoo.so\n"},
    {"-Bstatic takes only the archive",
     {{"a/libfoo.so", "so64"}, {"b/libfoo.a", "ar:be64"}},
     {"a", "b"},
     "foo",
     false,
     "=> $D/b/libfoo.a\n"},
    {"-l:name is the file name",
     {{"a/libfoo.a", "ar:be64"}, {"b/foo.o", "be64"}},
     {"a", "b"},
     ":foo.o",
     true,
     "=> $D/b/foo.o\n"},
    {"an archive of the other byte order is skipped",
     {{"a/libfoo.a", "ar:le64"}, {"b/libfoo.a", "ar:be64"}},
     {"a", "b"},
     "foo",
     true,
     "vk: skipping incompatible $D/a/libfoo.a when searching for -lfoo\n"
     "=> $D/b/libfoo.a\n"},
    {"a shared object of the other class is skipped",
     {{"a/libfoo.so", "be32"}, {"a/libfoo.a", "ar:be64"}},
     {"a"},
     "foo",
     true,
     "vk: skipping incompatible $D/a/libfoo.so when searching for -lfoo\n"
     "=> $D/a/libfoo.a\n"},
    {"a script that names another output format is skipped",
     {{"a/libfoo.a", "text:/* le */ OUTPUT_FORMAT(\"elf64-powerpcle\")\nGROUP(x.o)\n"},
      {"b/libfoo.a", "ar:be64"}},
     {"a", "b"},
     "foo",
     true,
     "vk: skipping incompatible $D/a/libfoo.a when searching for -lfoo\n"
     "=> $D/b/libfoo.a\n"},
    {"a script naming the output format is taken",
     {{"a/libfoo.a",
       "text:OUTPUT_FORMAT(elf64-powerpc-freebsd, elf64-powerpc-freebsd, elf64-powerpcle)\n"}},
     {"a"},
     "foo",
     true,
     "=> $D/a/libfoo.a\n"},
    {"missing library",
     {{"a/libbar.a", "ar:be64"}},
     {"a"},
     "foo",
     true,
     "vk: cannot find -lfoo: No such file or directory\n=> - missing\n"},
    {"missing static library",
     {},
     {"a"},
     "foo",
     false,
     "vk: cannot find -lfoo: No such file or directory\n"
     "vk: have you installed the static version of the foo library ?\n=> - missing\n"},
    {"a library without the lib prefix",
     {{"a/foo.a", "ar:be64"}},
     {"a"},
     "foo",
     true,
     "vk: cannot find -lfoo: No such file or directory\n"
     "vk: note to link with $D/a/foo.a use -l:foo.a or rename it to libfoo.a\n=> - missing\n"},
};

class SearchOrder : public InputSearch, public ::testing::WithParamInterface<search_case> {};

TEST_P(SearchOrder, FindsAndReports) {
  const search_case& c = GetParam();
  vktest::scratch_dir dir;
  // Made separately from the files, because a case such as the missing static library lists a
  // directory but places nothing in it.
  for (const char* d : c.dirs) mkdir(dir.file(d).c_str(), 0755);
  for (const placed_file& f : c.files) place(dir.path(), f);
  // Candidates are judged against the format of the output, so it has to be open before the search
  // starts.
  open_output(dir.file("out"));
  // Runs in a child so that the search directories and flags set for one case do not reach the
  // next.
  auto r = vktest::run_in_child([&] {
    for (const char* d : c.dirs) search_dir_add(dir.file(d).c_str(), true);
    input_flags.dynamic = c.dynamic;
    lang_input_statement_type* e = lang_input_stmt_add(c.name, INPUT_KIND_LIBRARY, nullptr);
    input_open_entry(e);
    // " missing" requires both the flag of this entry and the global one in input_flags, so a
    // failed lookup must record itself in both places.
    fprintf(stderr, "=> %s%s\n", e->the_kam != nullptr ? e->filename : "-",
            e->flags.missing_file && input_flags.missing_file ? " missing" : "");
    fflush(stderr);
  });
  // This is the status when the body runs to its end. A library that is not found is reported but
  // does not stop the link at this point, whereas the fatal cases below expect 1.
  EXPECT_EQ(r.status, 99);
  EXPECT_EQ(replace_all(r.err, dir.path(), "$D"), c.expected) << c.title;
}

INSTANTIATE_TEST_SUITE_P(Cases, SearchOrder, ::testing::ValuesIn(search_cases),
                         [](const ::testing::TestParamInfo<search_case>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // titles cannot be used and the first case is called "case0". The title
                           // appears in the failure message instead.
                           return "case" + std::to_string(info.index);
                         });

TEST_F(InputSearch, VerboseSearchNamesEveryAttempt) {
  vktest::scratch_dir dir;
  mkdir(dir.file("a").c_str(), 0755);
  mkdir(dir.file("b").c_str(), 0755);
  inputtest::make_archive(dir.file("b/libfoo.a"), "be64");
  open_output(dir.file("out"));
  auto r = linkertest::run_in_child_both([&] {
    link_args.verbose = true;
    search_dir_add(dir.file("a").c_str(), true);
    search_dir_add(dir.file("b").c_str(), true);
    input_flags.dynamic = 1;
    input_open_entry(lang_input_stmt_add("foo", INPUT_KIND_LIBRARY, nullptr));
  });
  // Two directories with two names each give four attempts, and the last one succeeds. The order
  // shows that both names are tried in a before b is looked at.
  EXPECT_EQ(replace_all(r.err, dir.path(), "$D"),
            "attempt to open $D/a/libfoo.so failed\n"
            "attempt to open $D/a/libfoo.a failed\n"
            "attempt to open $D/b/libfoo.so failed\n"
            "attempt to open $D/b/libfoo.a succeeded\n");
}

TEST_F(InputSearch, StaticLinkOfASharedObjectIsFatal) {
  vktest::scratch_dir dir;
  inputtest::copy_file(inputtest::objects().at("so64"), dir.file("libfoo.so"));
  open_output(dir.file("out"));
  auto r = vktest::run_in_child([&] {
    // Here the shared object is named as a plain file, so there is no other candidate to fall back
    // to as in a -l search, and the static setting makes it a fatal error.
    input_flags.dynamic = 0;
    lang_input_statement_type* e =
        lang_input_stmt_add(lang_pool_strdup(dir.file("libfoo.so").c_str()), INPUT_KIND_FILE, nullptr);
    input_open_entry(e);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(replace_all(r.err, dir.path(), "$D"),
            "vk: attempted static link of dynamic object `$D/libfoo.so'\n");
}

TEST_F(InputSearch, MissingPlainFileNamesBothNames) {
  auto r = vktest::run_in_child([&] {
    lang_input_statement_type* e = lang_input_stmt_add("nowhere.o", INPUT_KIND_FILE, nullptr);
    input_open_entry(e);
    // Once the file name differs from the name the statement was created with, the message gives
    // both, with the original in parentheses. Getting this far also shows that the first missing
    // file did not end the process.
    e->filename = "/no/such/dir/x.o";
    e->the_kam = nullptr;
    input_open_entry(e);
  });
  EXPECT_EQ(r.err,
            "vk: cannot find nowhere.o: No such file or directory\n"
            "vk: cannot find /no/such/dir/x.o (nowhere.o): No such file or directory\n");
}

TEST_F(InputSearch, InvalidTargetIsFatal) {
  vktest::scratch_dir dir;
  inputtest::copy_file(inputtest::objects().at("be64"), dir.file("x.o"));
  auto r = vktest::run_in_child([&] {
    // The path from dir.file() is a temporary string that dies with this statement, so a copy with
    // a longer life is handed over.
    lang_input_statement_type* e =
        lang_input_stmt_add(lang_pool_strdup(dir.file("x.o").c_str()), INPUT_KIND_FILE, "no-such-target");
    input_open_entry(e);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vk: invalid KAM target `no-such-target'\n");
}

// --- Sysroot -------------------------------------------------------------------------------

TEST_F(InputSearch, SysrootPrefixesOfSearchDirectories) {
  vktest::scratch_dir dir;
  // Has to come before the directories are added: "=" and "$SYSROOT" are replaced at that moment,
  // and the list below already holds the full paths.
  input_sysroot_set(dir.path().c_str());
  search_dir_add("=/usr/lib", true);
  search_dir_add("$SYSROOT/lib", true);
  search_dir_add("/plain", true);
  // From here on a directory added with false as its second argument is dropped, so "/from-script"
  // does not appear in the list.
  link_config.only_cmdline_lib_dirs = true;
  search_dir_add("/from-script", false);
  std::vector<std::string> names;
  for (search_dir_type* d = search_dir_list; d != nullptr; d = d->next) names.push_back(d->name);
  EXPECT_EQ(names, (std::vector<std::string>{dir.path() + "/usr/lib", dir.path() + "/lib",
                                             "/plain"}));
}

TEST_F(InputSearch, SysrootSettingForms) {
  // The root directory as sysroot amounts to having none: the prefix becomes empty and there is no
  // canonical path.
  input_sysroot_set("/");
  EXPECT_STREQ(lang_sysroot, "");
  EXPECT_EQ(input_sysroot_canonical, nullptr);
  vktest::scratch_dir dir;
  // The trailing slash must vanish from the canonical form, which is compared with the resolved
  // path of the directory itself.
  input_sysroot_set((dir.path() + "/").c_str());
  // The expected value is resolved as well, because the scratch directory may be reached through a
  // symbolic link. The copy belongs to the caller and is freed below.
  char* real = real_path_copy(dir.path().c_str());
  EXPECT_STREQ(input_sysroot_canonical, real);
  EXPECT_EQ(input_sysroot_canonical_len, static_cast<int64_t>(strlen(real)));
  free(real);
}

TEST_F(InputSearch, SysrootRelativeInputs) {
  vktest::scratch_dir dir;
  mkdir(dir.file("lib").c_str(), 0755);
  inputtest::copy_file(inputtest::objects().at("be64"), dir.file("lib/crt1.o"));
  input_sysroot_set(dir.path().c_str());
  open_output(dir.file("out"));
  auto r = vktest::run_in_child([&] {
    // A leading "=" names the sysroot.
    lang_input_statement_type* e = lang_input_stmt_add("=/lib/crt1.o", INPUT_KIND_FILE, nullptr);
    input_open_entry(e);
    fprintf(stderr, "=> %s\n", e->the_kam != nullptr ? e->filename : "-");
    // A sysroot-relative search of an absolute name looks only inside the
    // sysroot.
    input_flags.sysrooted = 1;
    // The absolute name is looked up below the sysroot, so "/lib/crt1.o" opens $D/lib/crt1.o.
    e = lang_input_stmt_add("/lib/crt1.o", INPUT_KIND_SEARCH_FILE, nullptr);
    input_open_entry(e);
    fprintf(stderr, "=> %s\n", e->the_kam != nullptr ? e->filename : "-");
    // Missing below the sysroot, which yields the message ending in "inside" and the directory.
    // The child carries on and prints "-" for the unopened entry.
    e = lang_input_stmt_add("/lib/crtX.o", INPUT_KIND_SEARCH_FILE, nullptr);
    input_open_entry(e);
    fprintf(stderr, "=> %s\n", e->the_kam != nullptr ? e->filename : "-");
  });
  EXPECT_EQ(replace_all(r.err, dir.path(), "$D"),
            "=> $D/lib/crt1.o\n=> $D/lib/crt1.o\n"
            "vk: cannot find /lib/crtX.o inside $D\n=> -\n");
}

// --- Remapping -------------------------------------------------------------------------------

TEST_F(InputSearch, RemapFileMapsAndDrops) {
  vktest::scratch_dir dir;
  // Pattern and replacement may be separated by "=", blanks or a tab. Leading blanks, empty lines
  // and text from "#" on are ignored, and so are words after the replacement: the last line maps
  // to "stub.a" alone.
  vktest::write_file(dir.file("map"),
                     "# inputs to swap\n"
                     "a.o=b.o\n"
                     "  c.o /dev/null  # dropped\n"
                     "\n"
                     "lib*.a\tstub.a trailing words\n");
  ASSERT_TRUE(remap_read_file(dir.file("map").c_str()));
  EXPECT_STREQ(remap_apply("a.o"), "b.o");
  // A replacement of /dev/null drops the input, which is reported as a null result. A name that
  // matches no pattern comes back unchanged instead.
  EXPECT_EQ(remap_apply("c.o"), nullptr);
  EXPECT_STREQ(remap_apply("libz.a"), "stub.a");
  EXPECT_STREQ(remap_apply("other.o"), "other.o");
  EXPECT_EQ(remap_apply(nullptr), nullptr);
  // Installed for new input statements: a dropped input makes none.
  EXPECT_EQ(lang_input_stmt_add("c.o", INPUT_KIND_FILE, nullptr), nullptr);
  EXPECT_STREQ(lang_input_stmt_add("a.o", INPUT_KIND_FILE, nullptr)->filename, "b.o");
  // A remap file that cannot be opened is reported through the result, unlike a malformed entry,
  // which ends the process.
  EXPECT_FALSE(remap_read_file(dir.file("absent").c_str()));
}

TEST_F(InputSearch, RemapVerboseLinesAndMap) {
  // "NUL" discards an input just as /dev/null does, and the printed map shows it as "<discard>".
  remap_add_pattern("*.o", "x.o");
  remap_add_pattern("y.a", "NUL");
  link_args.verbose = true;
  auto r = linkertest::run_in_child_both([] {
    remap_apply("q.o");
    remap_apply("y.a");
    char* buf = nullptr;
    size_t len = 0;
    // The map goes to a memory stream so that its text can be checked without a file. buf is
    // dependable only after a flush or close, hence the fclose before it is printed.
    link_config.map_file = open_memstream(&buf, &len);
    remap_print();
    fclose(link_config.map_file);
    // The stream is closed, so the global pointer to it is cleared before anything else could
    // write to the map.
    link_config.map_file = nullptr;
    // The helper gathers both output streams in r.err, so the table is compared there after the
    // verbose lines.
    fputs(buf, stdout);
    free(buf);
  });
  EXPECT_EQ(r.err,
            "remap input file 'q.o' to 'x.o' based upon pattern '*.o'\n"
            "remove input file 'y.a'\n"
            "\nInput File Remapping\n\n"
            "  Pattern: *.o\tMaps To: x.o\n"
            "  Pattern: y.a\tMaps To: <discard>\n");
}

TEST_F(InputSearch, RemapLineWithOneWordIsFatal) {
  vktest::scratch_dir dir;
  // The second text has an "=" but only blanks after it, which counts as no replacement. Both
  // report the same word, "lonely".
  for (const char* text : {"lonely\n", "lonely=   \n"}) {
    vktest::write_file(dir.file("map"), text);
    auto r = vktest::run_in_child([&] { remap_read_file(dir.file("map").c_str()); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vk: malformed remap file entry: lonely\n") << text;
  }
}

// --- Architectures ----------------------------------------------------------------------------

TEST_F(InputSearch, ArchitectureNames) {
  arch_add("PowerPC:Common64");
  // The name is stored in lower case whatever the case of the option.
  EXPECT_STREQ(output_machine_name, "powerpc:common64");
  arch_set_output("powerpc:common64", 0);
  EXPECT_EQ(lang_output_arch, static_cast<uint32_t>(kam_arch_powerpc));
  // An unknown machine name falls back to the architecture in the second argument. With 0 there is
  // nothing to fall back to and the call is fatal, so that case runs in a child.
  arch_set_output("no-such-machine", kam_arch_rs6000);
  EXPECT_EQ(lang_output_arch, static_cast<uint32_t>(kam_arch_rs6000));
  auto r = vktest::run_in_child([] { arch_set_output("no-such-machine", 0); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vk: cannot represent machine `no-such-machine'\n");
}

// --- Script files -----------------------------------------------------------------------------

std::vector<std::string> pushed_scripts;
// Takes the place of the parser's hook for a newly opened script. The open file is handed over to
// the hook, so it must be closed here.
void record_push(FILE* f, const char* name, bool sysrooted) {
  pushed_scripts.push_back(std::string(name) + (sysrooted ? " (sysroot)" : ""));
  fclose(f);
}

TEST_F(InputSearch, ScriptsAreFoundInTheSearchDirectories) {
  vktest::scratch_dir dir;
  mkdir(dir.file("d").c_str(), 0755);
  vktest::write_file(dir.file("d/inc.ld"), "/* */\n");
  pushed_scripts.clear();
  front_hooks.push_script_file = record_push;
  // The scratch directory itself becomes the sysroot, so the script found in d lies inside it and
  // is pushed with the sysroot mark.
  input_sysroot_set(dir.path().c_str());
  search_dir_add(dir.file("d").c_str(), true);
  script_open_for_parse("inc.ld");
  // INCLUDE of the same file twice reads it twice.
  script_open_for_parse("inc.ld");
  // The name passed on is the full path at which the script was found, not the "inc.ld" that was
  // asked for.
  EXPECT_EQ(pushed_scripts, (std::vector<std::string>{dir.file("d/inc.ld") + " (sysroot)",
                                                       dir.file("d/inc.ld") + " (sysroot)"}));
  auto r = vktest::run_in_child([] { script_open_for_parse("absent.ld"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vk: cannot open linker script file absent.ld: No such file or directory\n");
}

TEST_F(InputSearch, UserScriptTwiceIsFatal) {
  vktest::scratch_dir dir;
  vktest::write_file(dir.file("s.ld"), "\n");
  // Kept in a variable because the pointers taken from it must stay valid across both calls, and
  // the expected message needs the same text.
  const std::string s = dir.file("s.ld");
  auto r = vktest::run_in_child([&] {
    script_open_user(s.c_str());
    script_open_user(s.c_str());
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vk: error: linker script file '" + s + "' appears multiple times\n");
  // A plain open after a -T open of the same name is refused too.
  r = vktest::run_in_child([&] {
    script_open_user(s.c_str());
    script_open_for_parse(s.c_str());
  });
  EXPECT_EQ(r.status, 1);
}

TEST_F(InputSearch, ScriptDirectoryIsNeverTheWorkingDirectory) {
  // A "vkscripts" directory in the working directory must not be taken for
  // the installed scripts: "." means where the program lies.
  vktest::scratch_dir dir;
  mkdir(dir.file("vkscripts").c_str(), 0755);
  vktest::write_file(dir.file("vkscripts/elf64ppc.x"), "OUTPUT_FORMAT(evil)\n");
  auto r = vktest::run_in_child([&] {
    // The directory is changed in the child so that the test process keeps its own. If that fails,
    // _exit leaves err empty and the check for "none" fails.
    if (chdir(dir.path().c_str()) != 0) _exit(2);
    const char* found = script_dir_find();
    fprintf(stderr, "%s\n", found != nullptr ? found : "none");
  });
  EXPECT_EQ(r.err.find(dir.path()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("none"), std::string::npos) << r.err;

  char* own = host_program_directory();
  ASSERT_NE(own, nullptr);
  char exe[4096];
  // readlink does not terminate the string, so one byte is kept free for the terminator written
  // below.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // Must stop the test on failure, because n would be -1 and the next line would write in front of
  // the array.
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  // Cuts the program's path at its last slash: "/x/bin/test" gives "/x/bin".
  EXPECT_EQ(std::string(own), std::string(exe).substr(0, std::string(exe).rfind('/')));
  free(own);
}

// --- The output is not an input ------------------------------------------------------------------

TEST_F(InputSearch, OutputFoundBySearchIsRefused) {
  // -o libfoo.a -L<dir> -lfoo: the search finds the output just created.
  vktest::scratch_dir dir;
  inputtest::make_archive(dir.file("libfoo.a"), "be64");
  open_output(dir.file("libfoo.a"));
  auto r = vktest::run_in_child([&] {
    search_dir_add(dir.path().c_str(), true);
    // With the static setting only libfoo.a is looked for, so the first file found is the output
    // itself.
    input_flags.dynamic = 0;
    input_open_entry(lang_input_stmt_add("foo", INPUT_KIND_LIBRARY, nullptr));
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(replace_all(r.err, dir.path(), "$D"),
            "vk: input file '$D/libfoo.a' is the same as output file\n");
}

TEST_F(InputSearch, OutputNamedThroughAnotherPathIsRefused) {
  vktest::scratch_dir dir;
  inputtest::copy_file(inputtest::objects().at("be64"), dir.file("in.o"));
  // A hard link gives one file two names, so comparing the paths would not reveal the match; the
  // files themselves have to be compared.
  ASSERT_EQ(link(dir.file("in.o").c_str(), dir.file("alias.o").c_str()), 0);
  auto r = vktest::run_in_child([&] {
    lang_input_stmt_add(lang_pool_strdup(dir.file("in.o").c_str()), INPUT_KIND_FILE, nullptr);
    // Must end the process before the next line, whose text would otherwise appear in err.
    input_check_output_is_not_input(dir.file("alias.o").c_str());
    fprintf(stderr, "not reached\n");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(replace_all(r.err, dir.path(), "$D"),
            "vk: input file '$D/in.o' is the same as output file\n");
  // A different file passes.
  lang_input_stmt_add(lang_pool_strdup(dir.file("in.o").c_str()), INPUT_KIND_FILE, nullptr);
  // Nothing exists under this name, so it cannot be the same file as the input. The check simply
  // returns, and the test passes by getting past it.
  input_check_output_is_not_input(dir.file("other.o").c_str());
}

// --- The error-handling program ------------------------------------------------------------------

// A stub program that records its arguments, one a line, in LOG and
// writes to its standard output, which must go nowhere we can see.
std::string make_stub(const vktest::scratch_dir& dir, const std::string& log) {
  const std::string stub = dir.file("handler");
  // Writes each argument on a line of its own, so an argument split at blanks or expanded by a
  // shell would show in the log.
  vktest::write_file(stub,
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log +
                         "'; done\necho stub-output\nexit 3\n");
  chmod(stub.c_str(), 0755);
  return stub;
}

TEST_F(InputSearch, ErrorHandlerRunsForMissingLibrary) {
  vktest::scratch_dir dir;
  vktest::scratch_dir tmp;
  const std::string log = dir.file("args");
  // link_args stores only the pointer taken from this string, so the string has to live until the
  // child has finished.
  const std::string stub = make_stub(dir, log);
  link_args.error_handling_script = stub.c_str();
  input_flags.dynamic = 1;
  search_dir_add(dir.path().c_str(), true);
  auto r = linkertest::run_in_child_both([&] {
    setenv("TMPDIR", tmp.path().c_str(), 1);
    // Follows the setenv so that a temporary directory determined earlier is not used in place of
    // the new TMPDIR.
    paths_reset_for_tests();
    // Shell syntax in the name stays one plain argument.
    input_open_entry(lang_input_stmt_add("x;touch pwned $(id)", INPUT_KIND_LIBRARY, nullptr));
  });
  // "stub-output" must not appear although both streams are gathered here, and the stub's exit
  // status of 3 adds no message of its own.
  EXPECT_EQ(r.err,
            "vk: cannot find -lx;touch pwned $(id): No such file or directory\n");
  // The program receives two arguments, the kind of error and the library with its -l in front.
  // "$(id)" is still literal, so no shell has interpreted the name.
  EXPECT_EQ(vktest::read_file(log), "missing-lib\n-lx;touch pwned $(id)\n");
  // The temporary file that took its output is gone.
  EXPECT_EQ(vktest::run({"ls", "-A", tmp.path()}).out, "");
}

TEST_F(InputSearch, ErrorHandlerThatCannotRun) {
  link_args.error_handling_script = "/nonexistent/handler";
  // Brings out the "About to run" line; without it the expected text would hold only the failure.
  link_args.verbose = true;
  // Avoids the hint about a static version of the library, which a missing library gets under
  // -Bstatic.
  input_flags.dynamic = 1;
  auto r = vktest::run_in_child([&] {
    input_open_entry(lang_input_stmt_add("foo", INPUT_KIND_LIBRARY, nullptr));
  });
  // If the program cannot be started, these two lines are all that is expected; the usual "cannot
  // find -lfoo" does not follow.
  EXPECT_EQ(r.err,
            "vk: About to run error handling script '/nonexistent/handler' with arguments: "
            "'missing-lib' '-lfoo'\n"
            "vk: Failed to run error handling script '/nonexistent/handler', reason: "
            "posix_spawnp: No such file or directory\n");
}

}  // namespace
