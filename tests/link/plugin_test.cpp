// Links through an LTO plug-in (LLVM's LLVMgold.so): intermediate-code
// objects from clang -flto mixed with ordinary objects link and run; the
// plug-in's options reach it; the resolutions the plug-in is told match
// how each symbol is used; and the failures without a usable plug-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

std::string gold_plugin() {
  static const std::string path = [] {
    vktest::run_result r = vktest::run({"llvm-config", "--libdir"});
    if (r.status != 0) return std::string();
    std::string dir = r.out.substr(0, r.out.find('\n'));
    std::string p = dir + "/LLVMgold.so";
    return vktest::absent(p) ? std::string() : p;
  }();
  return path;
}

// start.o and lib.o ordinary; main.o and util.o intermediate code.
struct objects {
  std::string start, main, util, lib;
};

objects build(const vktest::scratch_dir& dir, const vktest::target_abi& abi) {
  objects o{vktest::start_object(dir, abi), dir.file("main.o"), dir.file("util.o"),
            dir.file("lib.o")};
  EXPECT_FALSE(o.start.empty());
  for (auto [src, out, lto] : {std::tuple{"link/plugin/main.c", o.main, true},
                               std::tuple{"link/plugin/util.c", o.util, true},
                               std::tuple{"link/plugin/lib.c", o.lib, false}}) {
    std::vector<std::string> flags = {"-O2"};
    if (lto) flags.push_back("-flto");
    vktest::run_result r = vktest::cc(abi, src, out, flags);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  return o;
}

std::vector<std::string> plugin_args(const std::string& extra = {}) {
  std::vector<std::string> a = {"-plugin", gold_plugin(), "--plugin-opt=-target-abi=elfv2"};
  if (!extra.empty()) a.push_back(extra);
  return a;
}

class PluginLink : public testing::TestWithParam<vktest::target_abi> {
 protected:
  void SetUp() override {
    if (gold_plugin().empty()) GTEST_SKIP() << "LLVMgold.so not found under llvm-config --libdir";
  }
};

TEST_P(PluginLink, MixedObjectsRun) {
  const vktest::target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  objects o = build(dir, abi);
  const std::string prog = dir.file("prog");
  std::vector<std::string> args = plugin_args();
  args.insert(args.end(), {o.start, o.main, o.lib, o.util, "-o", prog});
  vktest::run_result l = vktest::link(abi, args);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  vktest::run_result sy = vktest::run({"llvm-readelf", "-s", prog});
  EXPECT_EQ(sy.err, "");
  // util_ir is used by intermediate code alone: the plug-in may keep it
  // internal.
  for (const char* name : {" main\n", " twice\n", " base\n", " ir_value\n"})
    EXPECT_NE(sy.out.find(name), std::string::npos) << name << sy.out;
  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  vktest::run_result r = vktest::run_on(abi, prog);
  EXPECT_EQ(r.status, 36) << r.err;
  EXPECT_EQ(r.out, "lto\n");
}


class PluginOptions : public PluginLink {};

// save-temps makes the plug-in write the resolutions it was given: a
// symbol of intermediate code that ordinary code uses is prevailing and
// visible to regular objects (px), one used only from intermediate code is
// prevailing only (p), and what ordinary objects define is not prevailing.
// obj-path names the object the plug-in makes; a pass-through option is
// not the plug-in's and never reaches it.
TEST_F(PluginOptions, ReachThePlugin) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  objects o = build(dir, abi);
  const std::string prog = dir.file("prog");
  std::vector<std::string> args = plugin_args("-plugin-opt=save-temps");
  args.insert(args.end(), {"-plugin-opt", "obj-path=" + dir.file("made.o"),
                           "--plugin-opt=-pass-through=-lnothing", o.start, o.main, o.lib,
                           o.util, "-o", prog});
  vktest::run_result l = vktest::link(abi, args);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_FALSE(vktest::absent(dir.file("made.o")));
  const std::string res = vktest::read_file(prog + ".resolution.txt");
  for (const std::string& want :
       {"-r=" + o.main + ",main,plx\n", "-r=" + o.main + ",twice,l\n",
        "-r=" + o.main + ",util_ir,l\n", "-r=" + o.util + ",util_ir,pl\n",
        "-r=" + o.util + ",ir_value,plx\n"})
    EXPECT_NE(res.find(want), std::string::npos) << want << "\n" << res;
}

// Intermediate code in an archive: the member that defines what the
// program needs is claimed when the archive is searched.
TEST_F(PluginOptions, ArchiveMemberClaimed) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  objects o = build(dir, abi);
  vktest::run_result ar = vktest::run({"llvm-ar", "rcs", dir.file("libutil.a"), o.util});
  ASSERT_EQ(ar.status, 0) << ar.err;
  const std::string prog = dir.file("prog");
  std::vector<std::string> args = plugin_args();
  args.insert(args.end(), {o.start, o.main, o.lib, "-L" + dir.path(), "-lutil", "-o", prog});
  vktest::run_result l = vktest::link(abi, args);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  vktest::run_result r = vktest::run_on(abi, prog);
  EXPECT_EQ(r.status, 36) << r.err;
  EXPECT_EQ(r.out, "lto\n");
}

// C++ once-only groups: the plug-in's dummy object keeps the group's key
// first; the compiled copy replaces it and the ordinary object's copy is
// dropped.  The ordinary strong definition overrides the weak one.
TEST_P(PluginLink, OnceOnlyGroupsAndWeakDefinitions) {
  const vktest::target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  const std::vector<std::string> cxx = {"-O0", "-fno-exceptions", "-fno-rtti"};
  std::vector<std::string> ir_flags = cxx;
  ir_flags.push_back("-flto");
  ASSERT_EQ(vktest::cc(abi, "link/plugin/inline_ir.cpp", dir.file("ir.o"), ir_flags).status, 0);
  ASSERT_EQ(vktest::cc(abi, "link/plugin/inline_obj.cpp", dir.file("obj.o"), cxx).status, 0);
  const std::string prog = dir.file("prog");
  std::vector<std::string> args = plugin_args();
  args.insert(args.end(), {start, dir.file("ir.o"), dir.file("obj.o"), "-o", prog});
  vktest::run_result l = vktest::link(abi, args);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  vktest::run_result r = vktest::run_on(abi, prog);
  EXPECT_EQ(r.status, 24) << r.err;
  EXPECT_EQ(r.out, "cpp\n");
}

// A common symbol of an ordinary object and an archive member of
// intermediate code that defines it with a value: the plug-in's symbols
// show the definition, the member is loaded and its value wins.
TEST_P(PluginLink, CommonReplacedByArchivedIrDefinition) {
  const vktest::target_abi& abi = GetParam();
  vktest::scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  vktest::write_file(dir.file("main.c"), "int shared_val;\nint main(void) { return shared_val; }\n");
  vktest::write_file(dir.file("def.c"),
                     "int shared_val = 42;\nint unused_fn(void) { return 1; }\n");
  ASSERT_EQ(vktest::cc(abi, dir.file("main.c"), dir.file("main.o"), {"-O2", "-fcommon"}).status, 0);
  ASSERT_EQ(vktest::cc(abi, dir.file("def.c"), dir.file("def.o"), {"-O2", "-flto"}).status, 0);
  vktest::run_result ar = vktest::run({"llvm-ar", "rcs", dir.file("libdef.a"), dir.file("def.o")});
  ASSERT_EQ(ar.status, 0) << ar.err;
  const std::string prog = dir.file("prog");
  std::vector<std::string> args = plugin_args();
  args.insert(args.end(), {start, dir.file("main.o"), dir.file("libdef.a"), "-o", prog});
  vktest::run_result l = vktest::link(abi, args);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  vktest::run_result nm = vktest::run({"llvm-nm", prog});
  EXPECT_NE(nm.out.find(" D shared_val\n"), std::string::npos) << nm.out;
  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  EXPECT_EQ(vktest::run_on(abi, prog).status, 42);
}

INSTANTIATE_TEST_SUITE_P(Gold, PluginLink, testing::ValuesIn(vktest::abis64()),
                         [](const auto& info) { return std::string(info.param.name); });

// A relocatable link through the plug-in keeps every definition visible
// (util_ir too); the result links as an ordinary object.
TEST_F(PluginOptions, RelocatableOutput) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  objects o = build(dir, abi);
  std::vector<std::string> args = plugin_args();
  args.insert(args.end(), {"-r", o.main, o.util, "-o", dir.file("r.o")});
  vktest::run_result l = vktest::link(abi, args);
  ASSERT_EQ(l.status, 0) << l.err;
  vktest::run_result nm = vktest::run({"llvm-nm", dir.file("r.o")});
  EXPECT_NE(nm.out.find(" T util_ir\n"), std::string::npos) << nm.out;
  EXPECT_NE(nm.out.find(" U twice\n"), std::string::npos) << nm.out;
  const std::string prog = dir.file("prog");
  l = vktest::link(abi, {o.start, dir.file("r.o"), o.lib, "-o", prog});
  ASSERT_EQ(l.status, 0) << l.err;
  if (!vktest::can_run(abi)) GTEST_SKIP() << abi.qemu << " missing";
  EXPECT_EQ(vktest::run_on(abi, prog).status, 36);
}

// --verbose=2 lists each resolution the plug-in asks for.
TEST_F(PluginOptions, VerboseListsResolutions) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  objects o = build(dir, abi);
  std::vector<std::string> args = plugin_args("--verbose=2");
  args.insert(args.end(), {o.start, o.main, o.lib, o.util, "-o", dir.file("prog")});
  vktest::run_result l = vktest::link(abi, args);
  ASSERT_EQ(l.status, 0) << l.err;
  const std::string p = vktest::vk_path() + ": ";
  for (const std::string& want :
       {p + o.util + " (symbol from plugin): symbol `util_ir' definition: DEF, visibility: "
                     "DEFAULT, resolution: PREVAILING_DEF_IRONLY\n",
        p + o.util + " (symbol from plugin): symbol `ir_value' definition: DEF, visibility: "
                     "DEFAULT, resolution: PREVAILING_DEF\n",
        p + o.main + " (symbol from plugin): symbol `twice' definition: UNDEF, visibility: "
                     "DEFAULT, resolution: RESOLVED_EXEC\n",
        p + o.main + " (symbol from plugin): symbol `util_ir' definition: UNDEF, visibility: "
                     "DEFAULT, resolution: RESOLVED_IR\n"})
    EXPECT_NE(l.out.find(want), std::string::npos) << want << "\n" << l.out;
  // Exported from the output: the plug-in's exported-resolution value.
  args.insert(args.begin(), "-E");
  l = vktest::link(abi, args);
  ASSERT_EQ(l.status, 0) << l.err;
  const std::string want = p + o.util +
                           " (symbol from plugin): symbol `util_ir' definition: DEF, visibility: "
                           "DEFAULT, resolution: PREVAILING_DEF_IRONLY_EXP\n";
  EXPECT_NE(l.out.find(want), std::string::npos) << l.out;
}

TEST_F(PluginOptions, SamePluginTwiceIsDropped) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  objects o = build(dir, abi);
  std::vector<std::string> args = {"-plugin", gold_plugin()};
  std::vector<std::string> rest = plugin_args();
  args.insert(args.end(), rest.begin(), rest.end());
  args.insert(args.end(), {o.start, o.main, o.lib, o.util, "-o", dir.file("prog")});
  vktest::run_result l = vktest::link(abi, args);
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(l.err, vktest::vk_path() + ": " + gold_plugin() + ": duplicated plugin\n");
}

struct failure {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the plug-in, "%" for main.o
  std::string message;            // after "<vk>: "; "%" for main.o
};

class PluginFails : public testing::TestWithParam<failure> {};

TEST_P(PluginFails, StatusOneNoOutput) {
  const failure& c = GetParam();
  const vktest::target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  objects o = build(dir, abi);
  std::vector<std::string> args;
  for (const std::string& a : c.args)
    args.push_back(a == "@" ? (gold_plugin().empty() ? "LLVMgold.so" : gold_plugin())
                            : a == "%" ? o.main : a);
  args.insert(args.end(), {o.start, o.lib, "-o", dir.file("prog")});
  vktest::run_result l = vktest::link(abi, args);
  EXPECT_EQ(l.status, 1);
  std::string want = c.message;
  if (want.find('%') != std::string::npos) want.replace(want.find('%'), 1, o.main);
  // "!" asks for a part of the message only.
  if (want.rfind("!", 0) == 0) {
    EXPECT_NE(l.err.find(want.substr(1)), std::string::npos) << l.err;
  } else {
    EXPECT_EQ(l.err, vktest::vk_path() + ": " + want);
  }
  EXPECT_TRUE(vktest::absent(dir.file("prog")));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, PluginFails,
    testing::Values(
        // Intermediate code with no plug-in is in no format the library knows.
        failure{"BitcodeWithoutPlugin", {"%"},
                "!%: file not recognized: file format not recognized\n"},
        failure{"OptionBeforePlugin", {"-plugin-opt", "x", "%"}, "bad -plugin-opt option\n"},
        failure{"MissingPlugin", {"-plugin", "/nonexistent/p.so", "%"},
                "!: /nonexistent/p.so: error loading plugin: /nonexistent/p.so: cannot open"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
