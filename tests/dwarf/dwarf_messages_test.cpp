// Source positions in messages: the formatter's %C, %D, %G and %H forms
// for a place in an object compiled with -g name the source file and the
// line through the ELF nearest-line operation; without -g they keep the
// forms without lines.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/stream_capture.h"
#include "common/testutil.h"
#include "dwarf_test_util.h"
#include "linker/messages.h"
#include "linker/settings.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/section.h"
#include "objfile/symbol.h"

namespace {

// Compiles one small C source with clang for each PowerPC triple, opens the object through the
// library, and checks the text msg_file prints for the place where caller() refers to missing().
// compile() fills a record with the open handle, its .text section and the offset of that
// reference; both tests hand these to msg_file and compare the captured output with strings built
// from the same record. The message code remembers the function it last announced, so resets and
// the order of the expectations matter. The objects share one scratch directory, created on first
// use and kept until the program exits.
vktest::scratch_dir& scratch() {
  static vktest::scratch_dir dir;
  return dir;
}

// The call to missing() is on line 6, inside caller().
const char kSource[] =
    "extern int missing(int);\n"
    "int counter;\n"
    "\n"
    "int caller(int x) {\n"
    "  counter += x;\n"
    "  return missing(x) + 1;\n"
    "}\n";

using vktest::capture;

// Owns the handle and closes it on scope exit, also when an assertion ends a test early. text
// belongs to that handle and must not outlive it.
struct compiled {
  std::string source;
  kam* abfd = nullptr;
  asection* text = nullptr;
  // All ones means not found yet; zero cannot, being a valid offset.
  uint64_t call_offset = ~uint64_t{0};  // where the reference to missing() is
  ~compiled() {
    if (abfd != nullptr) kam_close_after_done(abfd);
  }
};

// Results go through the pointer because the ASSERT macros need a function returning void.
void compile(compiled* c, const char* triple, const std::vector<std::string>& flags) {
  static int counter = 0;
  // A new directory per call keeps objects apart while the file name stays m.c, which the
  // expectations without -g spell out.
  const std::string dir = scratch().file("m" + std::to_string(counter++));
  vktest::run({"mkdir", "-p", dir});
  c->source = dir + "/m.c";
  vktest::write_file(c->source, kSource);
  const std::string obj = dir + "/m.o";
  std::vector<std::string> argv = {"clang", std::string("--target=") + triple, "-c",
                                   "-fintegrated-as", "-O0", "-ffreestanding"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {c->source, "-o", obj});
  vktest::run_result r = vktest::run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  c->abfd = kam_open_for_reading(obj.c_str(), nullptr);
  ASSERT_NE(c->abfd, nullptr);
  ASSERT_TRUE(kam_recognize_format(c->abfd, kam_kind_object));
  ASSERT_TRUE(kam_link_fetch_symbol_table(c->abfd));
  c->text = kam_find_section(c->abfd, ".text");
  ASSERT_NE(c->text, nullptr);
  // The relocation against missing() as llvm-readelf lists it.
  r = vktest::run({"llvm-readelf", "--relocs", "--wide", obj});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string row;
  while (std::getline(lines, row)) {
    std::istringstream fields(row);
    std::string offset, info, type, value, name;
    // Heading rows drop out because their fifth word is not the symbol. The first match is kept,
    // and its offset is hexadecimal without a prefix: 0000000000000034 gives 0x34.
    if (fields >> offset >> info >> type >> value >> name && name == "missing" &&
        c->call_offset == ~uint64_t{0})
      c->call_offset = std::stoull(offset, nullptr, 16);
  }
  ASSERT_NE(c->call_offset, ~uint64_t{0});
}

class SourcePositionTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    objtest::reset_library();
    msg_reset_for_tests();
  }
  void TearDown() override { msg_reset_for_tests(); }
};

TEST_P(SourcePositionTest, DebugObjectGivesFileAndLine) {
  // Declared before c, so it is destroyed after the handle is closed.
  dwtest::relocating_targets targets;
  compiled c;
  compile(&c, GetParam(), {"-g"});
  char offset[32];
  snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(c.call_offset));
  const std::string obj = c.abfd->filename;
  auto at = [&](const char* format) {
    return capture([&](FILE* f) {
      msg_file(f, format, c.abfd, c.text, static_cast<kam_vma>(c.call_offset), "missing");
    });
  };
  EXPECT_EQ(at("%C: undefined reference to `%s'\n"),
            obj + ": in function `caller':\n" + c.source + ":6: undefined reference to `missing'\n");
  // Another message from the same function: no second header.
  EXPECT_EQ(at("%C: undefined reference to `%s'\n"),
            c.source + ":6: undefined reference to `missing'\n");
  // A relocation that overflows names its line and place.
  msg_reset_for_tests();
  // The reset above brings the function header back. Unlike %C, %H adds the section offset even
  // when the line is known.
  EXPECT_EQ(at("%H: relocation truncated to fit: R_PPC_REL24 against `%s'\n"),
            obj + ": in function `caller':\n" + c.source + ":6:(.text+" + offset +
                "): relocation truncated to fit: R_PPC_REL24 against `missing'\n");
  EXPECT_EQ(at("%D"), obj + ":" + c.source + ":6");
  EXPECT_EQ(at("%G"), obj + ":" + c.source + ":caller");
}

// With no line to print, %C falls back to the section and offset, so both forms here end in the
// same place text.
TEST_P(SourcePositionTest, ObjectWithoutDebugInformationKeepsTheSectionOffset) {
  dwtest::relocating_targets targets;
  compiled c;
  compile(&c, GetParam(), {});
  char offset[32];
  snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(c.call_offset));
  const std::string obj = c.abfd->filename;
  auto at = [&](const char* format) {
    return capture([&](FILE* f) {
      msg_file(f, format, c.abfd, c.text, static_cast<kam_vma>(c.call_offset), "missing");
    });
  };
  // The symbol table names the function and its file symbol; there is no
  // line.
  EXPECT_EQ(at("%C: undefined reference to `%s'\n"),
            obj + ": in function `caller':\nm.c:(.text+" + offset +
                "): undefined reference to `missing'\n");
  EXPECT_EQ(at("%D"), obj + ":m.c:(.text+" + offset + ")");
}

INSTANTIATE_TEST_SUITE_P(Triples, SourcePositionTest,
                         ::testing::Values("powerpc64-unknown-freebsd15.1",
                                           "powerpc64le-unknown-freebsd15.1",
                                           "powerpc-unknown-freebsd15.1"),
                         [](const auto& info) {
                           std::string t = info.param;
                           // Test names allow no dashes or dots, so only the architecture is kept:
                           // powerpc64le-unknown-freebsd15.1 gives powerpc64le. These prefixes
                           // must stay distinct.
                           return t.substr(0, t.find('-'));
                         });

}  // namespace
