// Programs whose TOC data exceeds what one TOC pointer reaches with 16-bit
// offsets (code built with -mcmodel=small): the link splits the .got/.toc
// inputs into TOC groups, calls between groups go through stubs that set
// r2 for the callee, the caller reloads its own r2 after the call, and the
// program runs.  With --no-multi-toc the offsets overflow.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;
using vktest::scratch_dir;

constexpr int kObjects = 12;
constexpr int kGlobals = 700;  // 8 TOC bytes each: 12 * 5600 bytes > 64 KiB

// Writes the generated sources into DIR and compiles them (with the start
// file) for ABI; returns the objects.  With TLS, every object also reads a
// thread-local variable through its own GOT pair (general dynamic).
std::vector<std::string> make_objects(const scratch_dir& dir, vktest::target_abi abi,
                                      bool tls = false) {
  std::vector<std::string> flags = {"-mcmodel=small"};
  if (tls) {
    abi.start = "start_elfv2_tls.c";
    flags.push_back("-fPIC");
  }
  std::vector<std::string> objects = {vktest::start_object(dir, abi, flags)};
  std::string main_src = "#include \"vkrt.h\"\n";
  if (tls) main_src += "__thread int tv = 1;\n";
  std::string calls;
  for (int k = 0; k < kObjects; k++) {
    std::string src = tls ? "extern __thread int tv;\n" : "", body;
    for (int i = 0; i < kGlobals; i++) {
      const std::string g = "g" + std::to_string(k) + "_" + std::to_string(i);
      src += "int " + g + " = " + std::to_string(i % 7) + ";\n";
      body += "  s += " + g + ";\n";
    }
    src += "long sum" + std::to_string(k) + "(void) {\n  long s = " + (tls ? "tv" : "0") +
           ";\n" + body + "  return s;\n}\n";
    const std::string name = "m" + std::to_string(k);
    vktest::write_file(dir.file(name + ".c"), src);
    main_src += "long sum" + std::to_string(k) + "(void);\n";
    calls += "  t += sum" + std::to_string(k) + "();\n";
  }
  main_src += "int main(void) {\n  long t = 0;\n" + calls + "  vk_put_long(t);\n  return 3;\n}\n";
  vktest::write_file(dir.file("main.c"), main_src);
  std::vector<std::string> names = {"main"};
  for (int k = 0; k < kObjects; k++) names.push_back("m" + std::to_string(k));
  for (const std::string& n : names) {
    objects.push_back(dir.file(n + ".o"));
    run_result r = vktest::cc(abi, dir.file(n + ".c"), objects.back(), flags);
    if (r.status != 0) {
      ADD_FAILURE() << r.err;
      return {};
    }
  }
  return objects;
}

TEST(Ppc64MultiToc, GroupsAndStubsRestoringR2) {
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    scratch_dir dir;
    const std::vector<std::string> objects = make_objects(dir, abi);
    ASSERT_FALSE(objects.empty());

    const std::string out = dir.file("prog");
    std::vector<std::string> args = objects;
    args.insert(args.end(), {"-o", out});
    run_result l = vktest::link(abi, args);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    // A stub saves r2 and moves it to the callee's group; the caller's
    // nop after the call restores it.
    run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out});
    ASSERT_EQ(dis.status, 0);
    const size_t stub = dis.out.find(".long_branch.sum");
    ASSERT_NE(stub, std::string::npos) << dis.out.substr(0, 4000);
    const std::string code = dis.out.substr(stub, 300);
    EXPECT_NE(code.find("std 2, 24(1)"), std::string::npos) << code;
    EXPECT_NE(code.find("addis 2, 2, "), std::string::npos) << code;
    EXPECT_NE(dis.out.find(".long_branch.sum"), std::string::npos);
    EXPECT_NE(dis.out.find("ld 2, 24(1)"), std::string::npos);

    if (vktest::can_run(abi)) {
      run_result ran = vktest::run_on(abi, out);
      EXPECT_EQ(ran.status, 3) << ran.err;
      EXPECT_EQ(ran.out, "25200");
    }

    // One TOC for everything cannot reach the far words.
    const std::string one = dir.file("one");
    args = objects;
    args.insert(args.end(), {"--no-multi-toc", "-o", one});
    run_result f = vktest::link(abi, args);
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.err.find("relocation truncated to fit: R_PPC64_TOC16_DS against `.toc'"),
              std::string::npos)
        << f.err;
    EXPECT_TRUE(vktest::absent(one));
  }
}

// GOT entries of one TOC group are shared: twelve objects each with a
// general-dynamic pair for `tv' end up with one pair per group.  The calls
// of __tls_get_addr in the start file cross groups as well.
TEST(Ppc64MultiToc, GroupsShareGotWords) {
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    scratch_dir dir;
    const std::vector<std::string> objects = make_objects(dir, abi, true);
    ASSERT_FALSE(objects.empty());
    const std::string out = dir.file("prog");
    std::vector<std::string> args = objects;
    args.insert(args.end(), {"--no-tls-optimize", "-o", out});
    run_result l = vktest::link(abi, args);
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    // The .toc words (12 * 5600 bytes) and far fewer than twelve pairs.
    run_result ro = vktest::run({"llvm-readelf", "-S", "--wide", out});
    const size_t got = ro.out.find(" .got ");
    ASSERT_NE(got, std::string::npos) << ro.out;
    std::string line = ro.out.substr(got, ro.out.find('\n', got) - got);
    std::vector<std::string> fields;
    for (size_t at = 0; at < line.size();) {
      const size_t b = line.find_first_not_of(' ', at);
      if (b == std::string::npos) break;
      const size_t e = line.find(' ', b);
      fields.push_back(line.substr(b, e - b));
      at = e == std::string::npos ? line.size() : e;
    }
    ASSERT_GE(fields.size(), 5u) << line;
    const unsigned long size = std::stoul(fields[4], nullptr, 16);
    EXPECT_GE(size, 12u * 5600 + 2 * 16) << line;
    EXPECT_LT(size, 12u * 5600 + 12 * 16) << line;
    if (!vktest::can_run(abi)) continue;
    run_result ran = vktest::run_on(abi, out);
    EXPECT_EQ(ran.status, 3) << ran.err;
    EXPECT_EQ(ran.out, "25212");
  }
}

// TOC editing: the .toc word of a function that --gc-sections removed
// goes, and words holding the addresses of objects the TOC pointer reaches
// go too, their addis/ld pairs becoming addis/addi.  --no-toc-optimize
// keeps every word and load.
TEST(Ppc64TocEdit, UnusedWordsAndAddressLoadsGo) {
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    scratch_dir dir;
    std::vector<std::string> objects = {vktest::start_object(dir, abi)};
    for (const char* src : {"main", "data"}) {
      objects.push_back(dir.file(std::string(src) + ".o"));
      run_result r = vktest::cc(abi, std::string("link/ppc64_toc/") + src + ".c", objects.back(),
                                {"-ffunction-sections"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    struct variant {
      const char* flag;
      const char* got_size;  // of the output section holding the .toc words
      bool loads;           // ld through the TOC stays in main
    };
    for (const variant& v : {variant{nullptr, "000000", false},
                             variant{"--no-toc-optimize", "000020", true}}) {
      SCOPED_TRACE(v.flag != nullptr ? v.flag : "optimised");
      const std::string out = dir.file("prog");
      std::vector<std::string> args = objects;
      args.insert(args.end(), {"--gc-sections", "-o", out});
      if (v.flag != nullptr) args.push_back(v.flag);
      run_result l = vktest::link(abi, args);
      ASSERT_EQ(l.status, 0) << l.err;
      EXPECT_EQ(l.err, "");
      run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out});
      const size_t main_at = dis.out.find("<main>:");
      ASSERT_NE(main_at, std::string::npos);
      const std::string main_code = dis.out.substr(main_at, dis.out.find("\n\n", main_at) - main_at);
      // A TOC load: ld from something other than the stack pointer.
      bool toc_load = false;
      for (size_t at = main_code.find("\tld "); at != std::string::npos;
           at = main_code.find("\tld ", at + 1)) {
        const std::string line = main_code.substr(at, main_code.find('\n', at) - at);
        if (line.find("(1)") == std::string::npos) toc_load = true;
      }
      EXPECT_EQ(toc_load, v.loads) << main_code;
      run_result ro = vktest::run({"llvm-readelf", "-S", out});
      EXPECT_EQ(ro.err, "");
      const size_t got = ro.out.find(" .got ");
      ASSERT_NE(got, std::string::npos) << ro.out;
      const std::string line = ro.out.substr(got, ro.out.find('\n', got) - got);
      EXPECT_NE(line.find(std::string(" ") + v.got_size + " 00  WA"), std::string::npos) << line;
      if (!vktest::can_run(abi)) continue;
      run_result ran = vktest::run_on(abi, out);
      EXPECT_EQ(ran.status, 4) << ran.err;
      EXPECT_EQ(ran.out, "39");
    }
  }
}

// GOT loads of objects the link defines become address computations; an
// object with a load form that cannot be rewritten (ldu) keeps its GOT
// loads and says why.
TEST(Ppc64TocEdit, GotIndirection) {
  for (const vktest::target_abi& abi : vktest::abis64()) {
    SCOPED_TRACE(abi.name);
    const bool be = std::string(abi.name) == "ppc64";
    const char* triple = be ? "powerpc64-unknown-freebsd" : "powerpc64le-unknown-freebsd";
    scratch_dir dir;
    const std::string text = vktest::read_file(vktest::fixture("link/ppc64_toc/got.s"));
    // Without the ldu pair, and as it stands.
    std::string plain;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at + 1);
      if (line.find("y@got") == std::string::npos) plain += line;
      at = end + 1;
    }
    const std::string plain_o = dir.file("plain.o"), mixed_o = dir.file("got.o");
    ASSERT_EQ(vktest::assemble(triple, plain, plain_o).status, 0);
    ASSERT_EQ(vktest::assemble(triple, text, mixed_o).status, 0);

    const std::string out1 = dir.file("p1");
    run_result l = vktest::link(abi, {plain_o, "-o", out1});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    run_result dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out1});
    // Within 32 KiB of the TOC pointer the addis goes too.
    EXPECT_NE(dis.out.find("nop\n"), std::string::npos) << dis.out;
    EXPECT_NE(dis.out.find("addi 3, 2, "), std::string::npos) << dis.out;
    EXPECT_EQ(dis.out.find("ld 3, "), std::string::npos) << dis.out;
    EXPECT_EQ(vktest::run({"llvm-readelf", "-S", out1}).out.find(" .got "), std::string::npos);

    const std::string out2 = dir.file("p2");
    l = vktest::link(abi, {mixed_o, "-o", out2});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, mixed_o + ": in function `f':\n" + mixed_o +
                         ":(.text+0xc): got/toc optimization is not supported for 0xe8a40001 "
                         "instruction\n");
    dis = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out2});
    EXPECT_NE(dis.out.find("ld 3, "), std::string::npos) << dis.out;
    EXPECT_NE(dis.out.find("ldu 5, "), std::string::npos) << dis.out;
  }
}

}  // namespace
