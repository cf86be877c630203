// Careless command lines and script files through vk: each is refused with
// its reason and status 1 (no output left), or linked as asked; found by
// scripts/mutate-links.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;
using vktest::scratch_dir;

const char* const kProgram = "int g = 1; int _start(void) { return g + 1; }\n";
const char* const kOther = "int other(int x) { return x + 2; }\n";
// Data made read-only after relocation (-fPIC).
const char* const kRelro = "int g = 1; int* const pg = &g; int _start(void) { return *pg; }\n";
// A script that puts a read-only-after-relocation section below its
// segment: the sections after it cannot be moved up to a page end.
const char* const kRelroScript =
    "SECTIONS {\n"
    "  . = 0x10000000;\n"
    "  .text : { *(.text*) }\n"
    "  . = DATA_SEGMENT_ALIGN(0x10000, 0x1000);\n"
    "  .data.rel.ro 0x100 : { *(.data.rel.ro*) }\n"
    "  . = DATA_SEGMENT_RELRO_END(0, .);\n"
    "  .data : { *(.data*) }\n"
    "  . = DATA_SEGMENT_END(.);\n"
    "}\n";

struct option_case {
  const char* what;
  // "$A" and "$B" stand for two objects (the program and another
  // function), "$R" for a -fPIC program with .data.rel.ro, "$G" for a -g
  // program with an undefined reference, "$D/" for the test's directory.
  std::vector<std::string> args;
  // Files written into the directory first (with the same names
  // replaced).
  std::vector<std::pair<std::string, std::string>> files;
  // The whole of standard error ("$VK" is vk's path).
  std::string err;
  int status;
};

const option_case kCases[] = {
    // Files read to their end: a device may have none (these read
    // /dev/zero until memory ran out).
    {"-T /dev/zero", {"-T", "/dev/zero", "$A"}, {}, "$VK: /dev/zero: is not a regular file\n", 1},
    {"INCLUDE /dev/zero", {"$A", "$D/inc.ld"}, {{"inc.ld", "INCLUDE /dev/zero\n"}},
     "$VK: /dev/zero: is not a regular file\n", 1},
    {"--retain-symbols-file /dev/zero", {"--retain-symbols-file", "/dev/zero", "$A"}, {},
     "$VK: /dev/zero: is not a regular file\n", 1},
    // No directory to search: the library does not exist.
    {"-r -l with no search directory", {"-r", "-lnothere", "$A"}, {},
     "$VK: cannot find -lnothere: No such file or directory\n"
     "$VK: have you installed the static version of the nothere library ?\n",
     1},
    // Output sections of one name (--unique) are each their part of a
    // memory image.
    {"--oformat binary --unique=.text", {"--oformat", "binary", "--unique=.text", "$A", "$B"}, {},
     "", 0},
    {"--oformat ihex --unique=.text", {"--oformat", "ihex", "--unique=.text", "$A", "$B"}, {}, "",
     0},
    // The debugging sections held for compression are given back when the
    // link fails.
    {"--compress-debug-sections=zlib, a link that fails",
     {"--compress-debug-sections=zlib", "$G"}, {},
     "$VK: $G: in function `_start':\n$G.c:2:(.text+0x14): undefined reference to `missing'\n", 1},
    // Numbers that do not fit their setting are refused, not cut down.
    {"--spare-dynamic-tags of 2^32 + 4", {"-shared", "--spare-dynamic-tags", "4294967300", "$A"},
     {}, "$VK: invalid number `4294967300'\n", 1},
    {"--stub-group-size=-2^63", {"--stub-group-size=-0x8000000000000000", "$A"}, {}, "", 0},
    // Words read from a response file that the parser respells (-G alone
    // is -shared) are still owned when the run ends.
    {"-G in a response file", {"@$D/resp", "$A"}, {{"resp", "-G\n"}}, "", 0},
    // Lines looked up in the output while it was written (the place of a
    // --defsym) are given back when it becomes a memory image.
    {"--defsym of a defined symbol, --oformat binary",
     {"--oformat", "binary", "--defsym", "_start=0x1000", "$A"}, {},
     "$VK: $D/out:(*ABS*+0x1000): warning: multiple definition of `_start'; $A:a.o.c:(.text+0x0): "
     "first defined here\n",
     0},
    // Nothing to move: the RELRO sections stay where the script put them.
    {"-z relro, a RELRO section placed below its segment",
     {"-z", "relro", "-T", "$D/relro.ld", "$R"}, {{"relro.ld", kRelroScript}}, "", 0},
};

std::string expand(std::string text, const std::vector<std::pair<std::string, std::string>>& keys) {
  for (const auto& [key, value] : keys)
    for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size())
      text.replace(at, key.size(), value);
  return text;
}

TEST(DamagedOptions, RefusedWithItsReasonOrLinked) {
  scratch_dir dir;
  const std::string t64 = "powerpc64-unknown-freebsd15.1";
  const std::string a = dir.file("a.o"), b = dir.file("b.o"), relro = dir.file("relro.o");
  ASSERT_EQ(vktest::compile_c(t64, kProgram, a, {"-O1"}).status, 0);
  ASSERT_EQ(vktest::compile_c(t64, kOther, b, {"-O1"}).status, 0);
  ASSERT_EQ(vktest::compile_c(t64, kRelro, relro, {"-O1", "-fPIC"}).status, 0);
  const std::string undef = dir.file("undef.o");
  ASSERT_EQ(vktest::compile_c(t64, "int missing(void);\nint _start(void) { return missing(); }\n",
                              undef, {"-O1", "-g"})
                .status,
            0);
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"$A", a}, {"$B", b}, {"$R", relro}, {"$G", undef}, {"$D/", dir.file("")},
      {"$VK", vktest::vk_path()}};
  for (const option_case& c : kCases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, text] : c.files) vktest::write_file(dir.file(name), expand(text, keys));
    const std::string out = dir.file("out");
    std::vector<std::string> args = {"-o", out};
    for (const std::string& arg : c.args) args.push_back(expand(arg, keys));
    const run_result r = vktest::vk(args);
    EXPECT_EQ(r.err, expand(c.err, keys));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(vktest::absent(out), c.status != 0);
    std::remove(out.c_str());
  }
}

// A memory image of sections that share a name holds the same bytes as
// the image of the link that merged them.
TEST(DamagedOptions, ImageOfUniqueSectionsIsTheMergedImage) {
  scratch_dir dir;
  const std::string t64 = "powerpc64-unknown-freebsd15.1";
  const std::string a = dir.file("a.o"), b = dir.file("b.o");
  ASSERT_EQ(vktest::compile_c(t64, kProgram, a, {"-O1"}).status, 0);
  ASSERT_EQ(vktest::compile_c(t64, kOther, b, {"-O1"}).status, 0);
  const std::string merged = dir.file("merged"), unique = dir.file("unique");
  ASSERT_EQ(vktest::vk({"--oformat", "binary", "-o", merged, a, b}).status, 0);
  ASSERT_EQ(vktest::vk({"--oformat", "binary", "--unique=.text", "-o", unique, a, b}).status, 0);
  EXPECT_EQ(vktest::read_file(unique), vktest::read_file(merged));
}

}  // namespace
