// Archives of PowerPC objects through the real vectors: recognised as an
// archive by the default search, every member recognised by the vector of
// its own class and byte order, the index naming the members that define
// each symbol.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/archive.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/io.h"

namespace {

struct archive_case {
  const char* triple;
  // Name of the vector that recognition must pick for each member.
  const char* member_target;
  const char* format;  // llvm-ar's --format: the BSD and Darwin indexes are little-endian
};

// Found by GoogleTest through argument lookup, so failures show the triple and format instead of
// raw bytes.
void PrintTo(const archive_case& c, std::ostream* os) { *os << c.triple << " " << c.format; }

class ElfArchive : public ::testing::TestWithParam<archive_case> {
 protected:
  // Library state is reset on both sides of a case, so no case depends on what ran before it.
  void SetUp() override { objtest::reset_library(); }
  void TearDown() override { objtest::reset_library(); }
};

TEST_P(ElfArchive, MembersAndIndexThroughTheRealVectors) {
  const archive_case& c = GetParam();
  vktest::scratch_dir dir;
  // The second name is longer than the 16-byte name field of an ar header, so it needs the
  // format's long-name scheme. beta only refers to alpha, and hidden is static, so neither use
  // should add an index entry.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"alpha.o", "int alpha(int x) { return x + 1; }\nint shared_data = 3;\n"},
      {"a_rather_long_member_name.o", "extern int alpha(int);\nint beta(void) { return alpha(2); }\n"},
      {"gamma.o", "static int hidden(void) { return 7; }\nint gamma_fn(void) { return hidden(); }\n"},
  };
  std::vector<std::string> argv = {"llvm-ar", std::string("--format=") + c.format, "rcs",
                                   dir.file("lib.a")};
  for (const auto& [name, source] : members) {
    auto r = vktest::compile_c(c.triple, source, dir.file(name));
    ASSERT_EQ(r.status, 0) << r.err;
    argv.push_back(dir.file(name));
  }
  auto ar = vktest::run(argv);
  ASSERT_EQ(ar.status, 0) << ar.err;

  // What the index should say, from llvm-nm's own reading of the archive.
  auto nm = vktest::run({"llvm-nm", "--print-armap", dir.file("lib.a")});
  ASSERT_EQ(nm.status, 0) << nm.err;
  std::map<std::string, std::string> expected_index;  // symbol -> member
  std::istringstream lines(nm.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t in = line.find(" in ");
    // Skips the heading and the ordinary symbol listing. A line "alpha in alpha.o" splits at
    // position 5 into the symbol and, from position 9, the member.
    if (in == std::string::npos || line.rfind("Archive map", 0) == 0) continue;
    expected_index[line.substr(0, in)] = line.substr(in + 4);
  }
  // Without this check, two empty maps would compare equal at the end and the test would prove
  // nothing.
  ASSERT_FALSE(expected_index.empty()) << nm.out;

  kam* abfd = kam_open_for_reading(dir.file("lib.a").c_str(), nullptr);
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(kam_recognize_format(abfd, kam_kind_archive)) << kam_error_text(kam_current_error());
  EXPECT_TRUE(abfd->has_index);

  std::vector<std::string> names;
  std::set<std::string> targets;
  // Passing null starts the walk, and passing the last member moves on to the next.
  for (kam* m = kam_open_next_member(abfd, nullptr); m; m = kam_open_next_member(abfd, m)) {
    names.push_back(m->filename);
    ASSERT_TRUE(kam_recognize_format(m, kam_kind_object)) << m->filename;
    targets.insert(m->target->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha.o", "a_rather_long_member_name.o", "gamma.o"}));
  // A set with exactly one name shows that all three members were given the same vector.
  EXPECT_EQ(targets, std::set<std::string>{c.member_target});

  std::map<std::string, std::string> index;
  const kam_archive_index_entry* entry = nullptr;
  // ~0ull serves both as the value that asks for the first entry and as the one that marks the
  // end.
  for (uint64_t i = kam_symbol_index_next(abfd, ~0ull, &entry); i != ~0ull;
       i = kam_symbol_index_next(abfd, i, &entry)) {
    kam* m = _kam_generic_member_at_index(abfd, i);
    ASSERT_NE(m, nullptr) << entry->name;
    index[entry->name] = m->filename;
  }
  EXPECT_EQ(index, expected_index);
  EXPECT_TRUE(kam_close_after_done(abfd));
}

// Three formats times three triples give nine cases, with the triples in the same order inside
// each format.
std::vector<archive_case> cases() {
  std::vector<archive_case> out;
  for (const char* format : {"gnu", "bsd", "darwin"}) {
    out.push_back({"powerpc64-unknown-freebsd15.1", "elf64-powerpc-freebsd", format});
    out.push_back({"powerpc64le-unknown-freebsd15.1", "elf64-powerpcle-freebsd", format});
    out.push_back({"powerpc-unknown-freebsd15.1", "elf32-powerpc-freebsd", format});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Triples, ElfArchive, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                           // Test names cannot hold the hyphens and dots of a triple, so its
                           // position stands in: index 4 becomes bsd_1, the little-endian 64-bit
                           // case. The 3 must equal the number of triples per format, or names
                           // could repeat.
                           return std::string(info.param.format) + "_" +
                                  std::to_string(info.index % 3);
                         });

}  // namespace
