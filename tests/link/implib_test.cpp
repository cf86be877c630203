// --out-implib: next to the output, an object of the output's format that
// holds the output's global definitions as absolute symbols at their final
// addresses (type and size kept); no file is left behind when the link or
// the import file fails.

#include <gtest/gtest.h>

#include <string>

#include "common/e2e.h"

namespace {

using vktest::run_result;

// Links one object as a static program and as a shared library, then compares the import file's
// rows with what llvm-nm reports for the output itself, so the test fixes no address. Two failing
// links follow.
TEST(ImportLibrary, GlobalsOfTheOutputAsAbsoluteSymbols) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  const std::string src = dir.file("a.c");
  vktest::write_file(src,
                     "int counter = 4;\n"
                     "static int hidden_helper(void) { return counter; }\n"
                     "__attribute__((visibility(\"hidden\"))) int hid(void) { return 1; }\n"
                     "int api(void) { return hidden_helper() + hid(); }\n"
                     "__attribute__((weak)) int maybe(void) { return 2; }\n");
  const std::string obj = dir.file("a.o");
  ASSERT_EQ(vktest::cc(abi, src, obj, {"-O1", "-fPIC"}).status, 0);
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());

  struct out_case {
    const char* what;
    std::vector<std::string> args;
    const char* type;  // of the import file
  };
  for (const out_case& c :
       {out_case{"program", {"-static", start, obj, "--defsym", "main=api"}, "REL (Relocatable file)"},
        out_case{"shared library", {"-shared", obj}, "DYN (Shared object file)"}}) {
    SCOPED_TRACE(c.what);
    const std::string out = dir.file("out");
    const std::string imp = dir.file("imp.o");
    // Both passes use the same paths, so this also overwrites the first pass's import file; a link
    // that left the old content in place would fail the header checks.
    vktest::write_file(imp, "stale");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--out-implib", imp, "-o", out});
    run_result l = vktest::link(abi, args);
    ASSERT_EQ(l.status, 0) << l.err;
    run_result h = vktest::run({"llvm-readelf", "-h", imp});
    EXPECT_NE(h.out.find(c.type), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("PowerPC64"), std::string::npos);
    // The output's own view of its globals, and the import file's.
    run_result os = vktest::run({"llvm-nm", "-S", "--defined-only", "--extern-only", out});
    run_result is = vktest::run({"llvm-readelf", "-s", imp});
    ASSERT_EQ(is.status, 0) << is.err;
    for (const char* name : {"api", "counter", "maybe"}) {
      SCOPED_TRACE(name);
      // "address size kind name" of the program's symbol.
      const size_t at = os.out.find(std::string(" ") + name + "\n");
      ASSERT_NE(at, std::string::npos) << os.out;
      // When the match is on the first line, rfind gives npos, and adding 1 wraps to 0, the start
      // of the text.
      const size_t line = os.out.rfind('\n', at) + 1;
      // The address fills columns 0 to 15 and the size, after one space, columns 17 to 32, both in
      // hexadecimal.
      const std::string addr = os.out.substr(line, 16);
      const std::string size = os.out.substr(line + 17, 16);
      const size_t sym = is.out.find(std::string(" ") + name + "\n");
      ASSERT_NE(sym, std::string::npos) << is.out;
      // The length takes in the space before the name, which the search for " ABS " needs because
      // that column is the last one before the name.
      const std::string row = is.out.substr(is.out.rfind('\n', sym) + 1, sym - is.out.rfind('\n', sym));
      EXPECT_NE(row.find(addr), std::string::npos) << row;
      // llvm-nm gives the size in hexadecimal and llvm-readelf in decimal: 0000000000000004 for
      // counter becomes " 4 ", and the spaces keep it from matching inside a longer number.
      EXPECT_NE(row.find(" " + std::to_string(std::stoul(size, nullptr, 16)) + " "), std::string::npos)
          << row;
      EXPECT_NE(row.find(" ABS "), std::string::npos) << row;
      EXPECT_NE(row.find(name == std::string("maybe") ? " WEAK " : " GLOBAL "), std::string::npos) << row;
      EXPECT_NE(row.find(name == std::string("counter") ? " OBJECT " : " FUNC "), std::string::npos)
          << row;
    }
    // A hidden symbol is global in the object but local once linked, so it must be left out just
    // as the static helper is.
    EXPECT_EQ(is.out.find(" hid\n"), std::string::npos);
    EXPECT_EQ(is.out.find("hidden_helper"), std::string::npos);
  }

  // Failures leave neither file.
  const std::string out = dir.file("bad");
  const std::string imp = dir.file("bad-imp.o");
  run_result l = vktest::link(abi, {"-shared", obj, dir.file("missing.o"), "--out-implib", imp, "-o", out});
  EXPECT_EQ(l.status, 1);
  EXPECT_TRUE(vktest::absent(out));
  EXPECT_TRUE(vktest::absent(imp));
  // The object is the good one here and just the import file can't be opened, yet the output has
  // to be gone too.
  l = vktest::link(abi, {"-shared", obj, "--out-implib", dir.file("no/such/dir/imp.o"), "-o", out});
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.err, vktest::vk_path() + ": " + dir.file("no/such/dir/imp.o") +
                       ": can't open for writing: No such file or directory\n");
  EXPECT_TRUE(vktest::absent(out));
}

}  // namespace
