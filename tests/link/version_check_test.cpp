// --no-undefined-version: a literal global of a version script that the
// link neither defines nor binds ends a shared-library link with one
// message per name; names defined under the version by .symver count as
// defined; --undefined-version (the default) accepts the script.

#include <gtest/gtest.h>

#include <string>

#include "common/e2e.h"

namespace {

using vktest::run_result;

TEST(VersionScriptCheck, UndefinedVersionNames) {
  const vktest::target_abi& abi = vktest::abi_ppc64le();
  vktest::scratch_dir dir;
  const std::string src = dir.file("a.c");
  vktest::write_file(src,
                     "int foo(void) { return 1; }\n"
                     "int baz(void) { return 2; }\n"
                     "__asm__(\".symver baz, baz_v@VERS_1\");\n");
  const std::string obj = dir.file("a.o");
  ASSERT_EQ(vktest::cc(abi, src, obj, {"-O1", "-fPIC"}).status, 0);
  const std::string good = dir.file("good.map");
  const std::string bad = dir.file("bad.map");
  vktest::write_file(good, "VERS_1 { global: foo; baz_v; local: *; };\n");
  vktest::write_file(bad, "VERS_1 { global: foo; missing; baz_v; gone; local: *; };\nVERS_2 { f*; };\n");

  struct check {
    const char* script;
    const char* option;  // nullptr: the default
    int status;
  };
  for (const check& c : {check{"bad.map", nullptr, 0}, check{"bad.map", "--undefined-version", 0},
                         check{"good.map", "--no-undefined-version", 0},
                         check{"bad.map", "--no-undefined-version", 1}}) {
    SCOPED_TRACE(std::string(c.script) + " " + (c.option ? c.option : "default"));
    const std::string out = dir.file("lib.so");
    std::vector<std::string> args = {"-shared", "--version-script", dir.file(c.script), obj, "-o", out};
    if (c.option != nullptr) args.insert(args.begin(), c.option);
    run_result r = vktest::link(abi, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_FALSE(vktest::absent(out));
      continue;
    }
    const std::string vk = vktest::vk_path();
    // The script's pattern list keeps the latest pattern first.
    EXPECT_EQ(r.err, vk + ": gone: undefined version: VERS_1\n" + vk +
                         ": missing: undefined version: VERS_1\n" + vk +
                         ": failed to set dynamic section sizes: bad value\n");
    EXPECT_TRUE(vktest::absent(out));
  }
}

}  // namespace

namespace {

// A symbol defined under a version that no script names ("name@@VER"):
// an executable that exports it defines the version itself; a shared
// library must have the version in its script.
TEST(VersionScriptCheck, VersionNamedOnlyByASymbol) {
  vktest::scratch_dir dir;
  auto assemble = [&](const std::string& name, const std::string& text) {
    const std::string s = dir.file(name + ".s");
    const std::string o = dir.file(name + ".o");
    vktest::write_file(s, ".abiversion 2\n.text\n" + text);
    run_result r = vktest::run({"llvm-mc", "-triple=powerpc64-unknown-freebsd15.1",
                                "-filetype=obj", s, "-o", o});
    EXPECT_EQ(r.status, 0) << r.err;
    return o;
  };
  const std::string lib_o =
      assemble("lib", ".globl libf\n.type libf,@function\nlibf:\n  blr\n");
  const std::string prog_o = assemble(
      "prog",
      ".globl foo_impl\n.type foo_impl,@function\nfoo_impl:\n  blr\n"
      ".symver foo_impl, foo@@VER_X\n"
      ".globl _start\n.type _start,@function\n_start:\n  li 0, 1\n  sc\n");
  const std::string lib = dir.file("libl.so");
  ASSERT_EQ(vktest::vk({"-shared", lib_o, "-o", lib}).status, 0);

  const std::string exe = dir.file("prog");
  run_result r = vktest::vk({"-E", prog_o, lib, "-o", exe});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  run_result v = vktest::run({"llvm-readelf", "-V", "--dyn-syms", exe});
  EXPECT_EQ(v.err, "");
  EXPECT_NE(v.out.find("Index: 2  Cnt: 1  Name: VER_X\n"), std::string::npos) << v.out;
  EXPECT_NE(v.out.find(" foo@@VER_X\n"), std::string::npos) << v.out;

  const std::string so = dir.file("prog.so");
  r = vktest::vk({"-shared", prog_o, "-o", so});
  EXPECT_EQ(r.status, 1);
  const std::string vk = vktest::vk_path();
  EXPECT_EQ(r.err, vk + ": " + so + ": version node not found for symbol foo@@VER_X\n" + vk +
                       ": failed to set dynamic section sizes: bad value\n");
  EXPECT_TRUE(vktest::absent(so));
}

}  // namespace
