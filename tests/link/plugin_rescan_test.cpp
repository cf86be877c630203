// Links through LLVM's LTO plug-in (LLVMgold.so) where the plug-in's
// output needs more than the claimed files said: the archives after the
// intermediate code are searched again and the members found take their
// archive's place in the link; and intermediate code that carries a plain
// object in ".gnu_object_only" brings that object into the link.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "common/elf_patch.h"

namespace {

using vktest::run_result;
using vktest::scratch_dir;

std::string gold_plugin() {
  static const std::string path = [] {
    run_result r = vktest::run({"llvm-config", "--libdir"});
    if (r.status != 0) return std::string();
    std::string p = r.out.substr(0, r.out.find('\n')) + "/LLVMgold.so";
    return vktest::absent(p) ? std::string() : p;
  }();
  return path;
}

const vktest::target_abi& abi() { return vktest::abi_ppc64(); }

std::vector<std::string> plugin_args() {
  return {"-plugin", gold_plugin(), "--plugin-opt=-target-abi=elfv2"};
}

std::string compile(const scratch_dir& dir, const std::string& name, bool lto,
                    const std::string& flag = "") {
  const std::string out = dir.file(name + (lto ? ".bc.o" : flag.empty() ? ".o" : ".pic.o"));
  std::vector<std::string> flags = {"-O2"};
  if (lto) flags.push_back("-flto");
  if (!flag.empty()) flags.push_back(flag);
  run_result r = vktest::cc(abi(), "link/plugin_rescan/" + name + ".c", out, flags);
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

std::string archive(const scratch_dir& dir, const std::string& name, const std::string& member) {
  const std::string out = dir.file("lib" + name + ".a");
  run_result r = vktest::run({"llvm-ar", "rcs", out, member});
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

size_t entries(const std::string& path) {
  size_t n = 0;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The files that contribute to .text, in the order of the link map: an
// archive member by its member name, the plug-in's object as "lto", others
// by their base name.
std::string text_order(const std::string& map) {
  std::istringstream in(map);
  std::string line, order, last;
  while (std::getline(in, line)) {
    if (line.rfind(" .text", 0) != 0) continue;
    std::istringstream words(line);
    std::string name, addr, size, file;
    if (!(words >> name >> addr >> size >> file)) continue;
    if (file.find('(') != std::string::npos)
      file = file.substr(file.find('(') + 1, file.find(')') - file.find('(') - 1);
    else
      file = file.substr(file.rfind('/') + 1);
    if (file.rfind("lto-llvm", 0) == 0) file = "lto";
    if (file == last) continue;
    order += (order.empty() ? "" : " ") + file;
    last = file;
  }
  return order;
}

class PluginRescan : public testing::Test {
 protected:
  void SetUp() override {
    if (gold_plugin().empty()) GTEST_SKIP() << "LLVMgold.so not found under llvm-config --libdir";
  }
};

// main.c's compiled code calls memset and memcpy, which no claimed file
// declares: libset.a and libmem.a are needed only after all symbols were
// read.  Only archives that follow the intermediate code on the command
// line (or share a group with it) are searched again.
TEST_F(PluginRescan, MembersTakeTheirArchivesPlace) {
  scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi());
  ASSERT_FALSE(start.empty());
  const std::string main = compile(dir, "main", true);
  const std::string tail = compile(dir, "tail", false);
  archive(dir, "mem", compile(dir, "mem", false));
  archive(dir, "set", compile(dir, "set", false));
  struct rescan_case {
    const char* what;
    std::vector<std::string> inputs;  // "@" stands for main, "+" for tail
    std::string order;                // of .text; empty: the link fails
  };
  const rescan_case cases[] = {
      {"archives after the IR", {"@", "-lset", "-lmem", "+"}, "start.o lto set.o mem.o tail.o"},
      {"other archive order", {"@", "-lmem", "-lset", "+"}, "start.o lto mem.o set.o tail.o"},
      {"archives grouped with the IR",
       {"--start-group", "-lmem", "-lset", "@", "--end-group", "+"},
       "start.o mem.o set.o lto tail.o"},
      {"archives before the IR", {"-lmem", "-lset", "@", "+"}, ""},
  };
  for (const rescan_case& c : cases) {
    const std::string prog = dir.file("prog");
    const std::string map = dir.file("prog.map");
    std::vector<std::string> args = plugin_args();
    args.insert(args.end(), {"-L" + dir.path(), start});
    for (const std::string& a : c.inputs) args.push_back(a == "@" ? main : a == "+" ? tail : a);
    args.insert(args.end(), {"-Map", map, "-o", prog});
    run_result l = vktest::link(abi(), args);
    if (c.order.empty()) {
      EXPECT_EQ(l.status, 1) << c.what;
      EXPECT_NE(l.err.find("undefined reference to `memset'"), std::string::npos) << l.err;
      EXPECT_NE(l.err.find("undefined reference to `memcpy'"), std::string::npos) << l.err;
      EXPECT_TRUE(vktest::absent(prog)) << c.what;
      continue;
    }
    ASSERT_EQ(l.status, 0) << c.what << "\n" << l.err;
    EXPECT_EQ(l.err, "") << c.what;
    const std::string text = vktest::read_file(map);
    EXPECT_EQ(text_order(text), c.order) << c.what;
    // The map names the plug-in's object as the file that needed them.
    EXPECT_NE(text.find("libmem.a(mem.o)"), std::string::npos) << c.what;
    EXPECT_NE(text.find(".o (memcpy)\n"), std::string::npos) << c.what;
    if (!vktest::can_run(abi())) continue;
    run_result r = vktest::run_on(abi(), prog);
    EXPECT_EQ(r.status, 'r' + 7) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, "rescan\n") << c.what;
    vktest::run({"rm", "-f", prog, map});
  }
}

// A shared library linked --as-needed that nothing needed before all
// symbols were read is read again: the plug-in's memset and memcpy calls
// make it needed.
TEST_F(PluginRescan, UnusedAsNeededLibraryIsReadAgain) {
  scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi());
  ASSERT_FALSE(start.empty());
  const std::string lib = dir.file("libmemso.so");
  run_result made = vktest::run({"ld.lld", "-shared", "-soname", "libmemso.so",
                                 compile(dir, "mem", false, "-fPIC"),
                                 compile(dir, "set", false, "-fPIC"), "-o", lib});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string prog = dir.file("prog");
  std::vector<std::string> args = plugin_args();
  args.insert(args.end(), {start, compile(dir, "main", true), "--as-needed", "-L" + dir.path(),
                           "-lmemso", compile(dir, "tail", false), "-o", prog});
  run_result l = vktest::link(abi(), args);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  run_result d = vktest::run({"llvm-readelf", "-d", "--dyn-syms", prog});
  EXPECT_EQ(d.err, "");
  EXPECT_NE(d.out.find("Shared library: [libmemso.so]"), std::string::npos) << d.out;
  for (const char* name : {" UND memcpy\n", " UND memset\n"})
    EXPECT_NE(d.out.find(name), std::string::npos) << name << d.out;
}

// A mixed file: intermediate code in ".llvmbc" (which the plug-in claims)
// and a plain object in ".gnu_object_only".
std::string mixed_file(const scratch_dir& dir, const std::string& name, const std::string& ir,
                       const std::string& plain) {
  const std::string src = dir.file(name + ".s");
  const std::string out = dir.file(name + ".o");
  vktest::write_file(src, "  .section .llvmbc,\"e\",@progbits\n  .incbin \"" + ir +
                              "\"\n  .section .gnu_object_only,\"e\",@progbits\n  .incbin \"" +
                              plain + "\"\n");
  run_result r = vktest::run({"llvm-mc", std::string("-triple=") + abi().triple,
                              "-filetype=obj", src, "-o", out});
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

class PluginObjectOnly : public PluginRescan {};

// The carried object is extracted into a temporary file (which -t shows
// and which is gone after the link) and linked as soon as the plug-in
// claims its carrier, given directly or as an archive member.
TEST_F(PluginObjectOnly, CarriedObjectIsLinked) {
  scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi());
  ASSERT_FALSE(start.empty());
  const std::string mixed =
      mixed_file(dir, "mixed", compile(dir, "mixed_ir", true), compile(dir, "mixed_plain", false));
  archive(dir, "mixed", mixed);
  const std::string tmp = dir.file("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0777), 0);
  // The archive's index cannot list what intermediate code defines in a
  // file of another format: the member is taken whole.
  const std::vector<std::vector<std::string>> inputs = {
      {mixed}, {"--whole-archive", "-lmixed", "--no-whole-archive"}};
  for (const std::vector<std::string>& input : inputs) {
    const std::string what = input[0];
    const std::string prog = dir.file("prog");
    std::vector<std::string> argv = {"env", "TMPDIR=" + tmp, vktest::vk_path()};
    std::vector<std::string> rest = plugin_args();
    argv.insert(argv.end(), rest.begin(), rest.end());
    argv.insert(argv.end(), {"-t", "-L" + dir.path(), start});
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-o", prog});
    run_result l = vktest::run(argv);
    ASSERT_EQ(l.status, 0) << what << "\n" << l.err;
    EXPECT_EQ(l.err, "") << what;
    EXPECT_NE(l.out.find(tmp + "/"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find(".obj-only.o\n"), std::string::npos) << l.out;
    EXPECT_EQ(entries(tmp), 0u) << what;
    run_result sy = vktest::run({"llvm-nm", prog});
    EXPECT_NE(sy.out.find(" T plain_part\n"), std::string::npos) << sy.out;
    if (!vktest::can_run(abi())) continue;
    run_result r = vktest::run_on(abi(), prog);
    EXPECT_EQ(r.status, 42) << what << "\n" << r.err;
    EXPECT_EQ(r.out, "mixed\n") << what;
    vktest::run({"rm", "-f", prog});
  }
}

// A carried section that cannot be read, or that holds no object, stops
// the link naming the carrier; no output and no temporary file remain.
TEST_F(PluginObjectOnly, BadCarriedObjectFails) {
  scratch_dir dir;
  const std::string start = vktest::start_object(dir, abi());
  ASSERT_FALSE(start.empty());
  const std::string mixed =
      mixed_file(dir, "mixed", compile(dir, "mixed_ir", true), compile(dir, "mixed_plain", false));
  struct bad_case {
    const char* what;
    void (*patch)(vktest::elf_patch&);
    const char* reason;
  };
  const bad_case cases[] = {
      {"past the end of the file",
       [](vktest::elf_patch& p) {
         p.set(static_cast<unsigned>(p.find(".gnu_object_only")), vktest::shdr_field::size,
               0x10000000);
       },
       "file truncated"},
      {"no object inside",
       [](vktest::elf_patch& p) {
         uint64_t size = 0;
         const uint64_t at = p.section_offset(".gnu_object_only", &size);
         for (uint64_t i = 0; i < size; ++i) p.bytes()[at + i] = 0x55;
       },
       "file format not recognized"},
  };
  const std::string tmp = dir.file("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0777), 0);
  for (const bad_case& c : cases) {
    vktest::elf_patch p = vktest::elf_patch::load(mixed);
    c.patch(p);
    const std::string bad = dir.file("bad.o");
    p.save(bad);
    const std::string prog = dir.file("prog");
    std::vector<std::string> argv = {"env", "TMPDIR=" + tmp, vktest::vk_path()};
    std::vector<std::string> rest = plugin_args();
    argv.insert(argv.end(), rest.begin(), rest.end());
    argv.insert(argv.end(), {start, bad, "-o", prog});
    run_result l = vktest::run(argv);
    EXPECT_EQ(l.status, 1) << c.what;
    const std::string want = vktest::vk_path() + ": cannot extract object-only section from " +
                             bad + ": " + c.reason + "\n";
    EXPECT_NE(l.err.find(want), std::string::npos) << c.what << "\n" << l.err;
    EXPECT_TRUE(vktest::absent(prog)) << c.what;
    EXPECT_EQ(entries(tmp), 0u) << c.what;
  }
}

}  // namespace
