// The function and variable tables of clang-made objects and ld.lld-linked
// programs of the three triples, against what llvm-dwarfdump lists.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "dwarf_test_util.h"
#include "objfile/format.h"
#include "objfile/handle.h"

namespace {

// One compiler run to check. The pair is also the identity of the build: case_name() shortens the
// triple to its architecture, so two entries that share architecture and flag would share one
// cached file and one test name.
struct build_case {
  const char* triple;
  const char* debug_flag;
};

// Plain "-g" leaves the DWARF version to the compiler's default for the triple, while the other
// two flags pin version 4 and version 5.
const build_case kCases[] = {
    {"powerpc64-unknown-freebsd15.1", "-g"},
    {"powerpc64-unknown-freebsd15.1", "-gdwarf-4"},
    {"powerpc64-unknown-freebsd15.1", "-gdwarf-5"},
    {"powerpc64le-unknown-freebsd15.1", "-g"},
    {"powerpc64le-unknown-freebsd15.1", "-gdwarf-4"},
    {"powerpc64le-unknown-freebsd15.1", "-gdwarf-5"},
    {"powerpc-unknown-freebsd15.1", "-g"},
    {"powerpc-unknown-freebsd15.1", "-gdwarf-4"},
    {"powerpc-unknown-freebsd15.1", "-gdwarf-5"},
};

// Objects and programs are made once per run.
vktest::scratch_dir& scratch() {
  static vktest::scratch_dir dir;
  return dir;
}

// Cuts the triple at its first '-' and appends the flag: "powerpc64-unknown-freebsd15.1" with
// "-gdwarf-4" gives "powerpc64-gdwarf-4". The result serves as file name and, with its dashes
// replaced, as test name.
std::string case_name(const build_case& c) {
  std::string n = std::string(c.triple).substr(0, std::string(c.triple).find('-')) + c.debug_flag;
  return n;
}

// Compiles the fixture (and links it with ld.lld when LINK) once.
std::string build(const build_case& c, bool link, const std::vector<std::string>& extra = {}) {
  // Maps each key to the finished path, so tests sharing a case compile it once. The ".exe" or
  // ".o" suffix keeps the linked and unlinked results of one case apart.
  static std::map<std::string, std::string> made;
  std::string key = case_name(c) + (link ? ".exe" : ".o");
  for (auto& e : extra) key += e;
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  // The object takes the whole key plus ".o", so a program "powerpc64-g.exe" lies beside its
  // object "powerpc64-g.exe.o". The compression test builds the object's path from the program's
  // in just this way.
  const std::string obj = scratch().file(key + ".o");
  std::vector<std::string> argv = {"clang", std::string("--target=") + c.triple, "-c",
                                   "-fintegrated-as", "-O1", "-ffreestanding", c.debug_flag};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {vktest::fixture("dwarf_tables.c"), "-o", obj});
  vktest::run_result r = vktest::run(argv);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function returns a string.
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = obj;
  if (link) {
    out = scratch().file(key);
    r = vktest::run({"ld.lld", "-static", "-e", "_start", obj, "-o", out});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  made[key] = out;
  return out;
}

class TablesTest : public ::testing::TestWithParam<build_case> {
 protected:
  void SetUp() override { objtest::reset_library(); }
};

// Renders the tables for failure messages. Tags come out in decimal, so a subprogram (0x2e) reads
// "tag 46", and ranges are half-open.
std::string describe(const dwtest::unit_tables& t) {
  std::string s;
  for (auto& f : t.functions) {
    s += "  fn " + f.name + " tag " + std::to_string(f.tag);
    for (auto& r : f.ranges) {
      char buf[64];
      snprintf(buf, sizeof buf, " [%#llx,%#llx)", static_cast<unsigned long long>(r.first),
               static_cast<unsigned long long>(r.second));
      s += buf;
    }
    s += "\n";
  }
  for (auto& v : t.variables) {
    char buf[64];
    snprintf(buf, sizeof buf, " %#llx", static_cast<unsigned long long>(v.address));
    s += "  var " + v.name + " tag " + std::to_string(v.tag) + buf + "\n";
  }
  return s;
}

// Returns void so that ASSERT can leave it early. RELOCATABLE turns on both the symbols and the
// placing of sections. The section addresses are put back once the tables have been copied out.
void expect_same_tables(const std::string& path, bool relocatable) {
  dwtest::opened_object obj(path);
  ASSERT_NE(obj.abfd, nullptr);
  objtest::reporter_capture capture;
  ASSERT_TRUE(obj.load(relocatable, relocatable));
  int failed = -1;
  dwtest::unit_tables ours = dwtest::read_all_tables(obj.stash(), &failed);
  dwarf2_restore_section_addresses(obj.stash());
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(capture.text, "");
  dwtest::unit_tables theirs = dwtest::dwarfdump_tables(path);
  // Two empty tables would compare equal, so a dump that failed or listed no function must stop
  // the test here.
  ASSERT_FALSE(theirs.functions.empty());
  EXPECT_EQ(ours.functions, theirs.functions) << "ours:\n"
                                              << describe(ours) << "llvm-dwarfdump:\n"
                                              << describe(theirs);
  EXPECT_EQ(ours.variables, theirs.variables) << "ours:\n"
                                              << describe(ours) << "llvm-dwarfdump:\n"
                                              << describe(theirs);
  EXPECT_EQ(ours.unit_ranges, theirs.unit_ranges);
}

TEST_P(TablesTest, LinkedProgramMatchesDwarfdump) {
  expect_same_tables(build(GetParam(), true), false);
}

// Compressed debug sections of a program opened to decompress: the same
// tables as the plain program's.
TEST_P(TablesTest, CompressedSectionsGiveTheSameTables) {
  const std::string plain = build(GetParam(), true);
  const std::string packed = plain + ".gz";
  // Links the very object that build() left beside the plain program, so the two programs differ
  // in the compression option alone and their addresses can be compared directly.
  vktest::run_result r = vktest::run({"ld.lld", "-static", "-e", "_start",
                                      "--compress-debug-sections=zlib",
                                      plain + ".o", "-o", packed});
  ASSERT_EQ(r.status, 0) << r.err;
  // Opens the file by hand instead of through opened_object, whose constructor recognises the
  // format at once and leaves no moment to set the decompress flag first. The returned tables hold
  // copies of the names, so they outlive the stash and the handle released here.
  auto tables = [](const std::string& path, bool decompress) {
    kam* abfd = kam_open_for_reading(path.c_str(), nullptr);
    EXPECT_NE(abfd, nullptr);
    if (decompress) abfd->file_flags |= KAM_FILE_DECOMPRESS;
    EXPECT_TRUE(kam_recognize_format(abfd, kam_kind_object));
    void* slot = nullptr;
    dwtest::unit_tables t;
    if (_kam_dwarf2_load_stash(abfd, nullptr, dwarf_section_names, nullptr, &slot, false))
      t = dwtest::read_all_tables(static_cast<dwarf2_debug*>(slot));
    _kam_dwarf2_release_stash(abfd, &slot);
    kam_close_after_done(abfd);
    return t;
  };
  objtest::reporter_capture capture;
  dwtest::unit_tables a = tables(plain, false);
  dwtest::unit_tables b = tables(packed, true);
  EXPECT_EQ(capture.text, "");
  ASSERT_FALSE(a.functions.empty());
  EXPECT_EQ(a.functions, b.functions);
  EXPECT_EQ(a.variables, b.variables);
}

INSTANTIATE_TEST_SUITE_P(Triples, TablesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<build_case>& info) {
                           std::string n = case_name(info.param);
                           // gtest accepts letters, digits and underscores in parameter names, so
                           // "powerpc64-gdwarf-4" becomes "powerpc64_gdwarf_4".
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
