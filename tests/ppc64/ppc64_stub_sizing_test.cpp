// Stub sizing refuses inputs it cannot read: a relocation number beyond
// the kinds in a code section stops the sizing with "bad value", the link
// fails and leaves no output.  PLT call stubs moved to their alignment
// keep the code they were sized with, and the calls of code sections an
// input lists after data get their stubs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "common/testutil.h"
#include "ppc64/ppc64_test_util.h"

namespace {

TEST(Ppc64StubSizing, RelocationNumberBeyondTheKindsFails) {
  vktest::scratch_dir dir;
  const vktest::target_abi& abi = vktest::abi_ppc64();
  const std::string start = vktest::start_object(dir, abi);
  ASSERT_FALSE(start.empty());
  const std::string obj = dir.file("main.o");
  ASSERT_TRUE(ppc64test::compile(abi.triple, "int f(int);\nint main(void) { return f(1) + 1; }\n",
                                 obj, {"-O1"}));
  const std::string lib = dir.file("f.o");
  ASSERT_TRUE(ppc64test::compile(abi.triple, "int f(int x) { return x; }\n", lib, {"-O1"}));
  ppc64test::elf64_edit edit(obj);
  unsigned call = 0;  // the call to f (R_PPC64_REL24)
  while (call < 8 && edit.reloc_type(".rela.text", call) != 10) ++call;
  ASSERT_LT(call, 8u);
  edit.set_reloc_type(".rela.text", call, 255);
  const std::string bad = dir.file("bad.o");
  edit.save(bad);
  const std::string out = dir.file("prog");
  vktest::run_result l = vktest::link(abi, {start, bad, lib, "-o", out});
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.err.find(": can not size stub section: bad value\n"), std::string::npos) << l.err;
  EXPECT_TRUE(vktest::absent(out));
}

// The PLT call stubs of a disassembled .text: name -> address and the
// instructions up to the next label.
struct stub_listing {
  uint64_t address = 0;
  std::vector<std::string> insns;
};

std::map<std::string, stub_listing> plt_call_stubs(const std::string& path) {
  std::map<std::string, stub_listing> stubs;
  vktest::run_result d = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", "-j", ".text",
                                      path});
  EXPECT_EQ(d.status, 0) << d.err;
  std::istringstream in(d.out);
  std::string line;
  stub_listing* cur = nullptr;
  while (std::getline(in, line)) {
    const size_t open = line.find(" <");
    if (open != std::string::npos && line.size() > 2 && line.substr(line.size() - 2) == ">:") {
      const std::string name = line.substr(open + 2, line.size() - open - 4);
      cur = name.find(".plt_call.") != std::string::npos ? &stubs[name] : nullptr;
      if (cur != nullptr) cur->address = std::strtoull(line.c_str(), nullptr, 16);
      continue;
    }
    // "   280:      \tstd 2, 24(1)"
    const size_t at = line.find_first_not_of(' ');
    const size_t colon = line.find(':');
    if (cur == nullptr || at == std::string::npos || colon == std::string::npos ||
        line.find_first_not_of("0123456789abcdef", at) != colon)
      continue;
    const size_t text = line.find_first_not_of(" \t", colon + 1);
    if (text == std::string::npos) continue;
    std::string insn = line.substr(text);
    // (A branch to the lazy entry names an address that moves with the
    // stubs: its mnemonic alone is compared.)
    if (insn.rfind("b ", 0) == 0) insn = "b";
    cur->insns.push_back(insn);
  }
  return stubs;
}

// A shared library's calls to five undefined functions go through PLT call
// stubs.  With each --plt-align (a positive one pads every stub to the
// boundary, a negative one only a stub that would cross it) every stub
// starts where the rule puts it and holds the same code as with no
// alignment (ELFv2, both byte orders; ELFv1 plain and thread-safe, whose
// stubs end in a branch to the lazy entry).
TEST(Ppc64StubSizing, AlignedPltCallStubsKeepTheirCode) {
  vktest::scratch_dir dir;
  std::string calls;
  for (int i = 0; i < 5; i++) calls += "  bl f" + std::to_string(i) + "\n  nop\n";
  const std::string v2 = ".abiversion 2\n.text\n.globl g\n.type g,@function\ng:\n" + calls +
                         "  blr\n";
  const std::string v1 = ".section .opd,\"aw\"\n.p2align 3\n.globl g\n"
                         "g: .quad code_g, .TOC.@tocbase, 0\n.text\ncode_g:\n" + calls + "  blr\n";
  struct abi_case {
    const char* name;
    const char* triple;
    const std::string* text;
    std::vector<std::string> flags;
  };
  const abi_case abis[] = {
      {"v2", "powerpc64-unknown-freebsd15.1", &v2, {}},
      {"v2le", "powerpc64le-unknown-freebsd15.1", &v2, {"-EL"}},
      {"v1", "powerpc64-unknown-freebsd15.1", &v1, {}},
      {"v1ts", "powerpc64-unknown-freebsd15.1", &v1, {"--plt-thread-safe"}},
  };
  for (const abi_case& a : abis) {
    const std::string obj = dir.file(std::string(a.name) + ".o");
    ASSERT_TRUE(ppc64test::assemble(a.triple, *a.text, obj));
    std::map<std::string, stub_listing> plain;
    for (int align : {0, 5, 6, -6}) {
      SCOPED_TRACE(std::string(a.name) + " --plt-align=" + std::to_string(align));
      const std::string out = dir.file(std::string(a.name) + std::to_string(align) + ".so");
      std::vector<std::string> args = a.flags;
      args.insert(args.end(), {"-shared", "--plt-align=" + std::to_string(align), obj, "-o", out});
      vktest::run_result l = vktest::vk(args);
      ASSERT_EQ(l.status, 0) << l.err;
      const std::map<std::string, stub_listing> stubs = plt_call_stubs(out);
      ASSERT_EQ(stubs.size(), 5u);
      if (align == 0) plain = stubs;
      for (const auto& [name, s] : stubs) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(s.insns.empty());
        const std::string& last = s.insns.back();
        EXPECT_TRUE(last == "bctr" || last == "b") << last;
        const uint64_t unit = uint64_t{1} << (align < 0 ? -align : align);
        const uint64_t end = s.address + 4 * s.insns.size() - 1;
        if (align > 0) {
          EXPECT_EQ(s.address % unit, 0u);
        }
        if (align < 0) {
          EXPECT_EQ(s.address / unit, end / unit);
        }
        EXPECT_EQ(s.insns, plain[name].insns);
      }
    }
  }
}

// A shared library with more PLT slots than r2 reaches with one load: the
// PLT call stubs of the first slots load them in one instruction, those of
// the later ones need an addis first, and each stub is sized with its own
// length.  Packed (no alignment) every stub starts where the one before
// ends; with a negative alignment only a stub that would cross the boundary
// moves (ELFv2, both byte orders).
TEST(Ppc64StubSizing, PltCallStubsNearAndFarFromTheTocPointer) {
  vktest::scratch_dir dir;
  // The TOC pointer is 32 KiB past .got, and .plt follows: 9,000 slots
  // reach beyond the 32 KiB after the pointer.
  constexpr int calls = 9000;
  std::string text = ".abiversion 2\n.text\n.globl g\n.type g,@function\ng:\n";
  for (int i = 0; i < calls; i++) text += "  bl f" + std::to_string(i) + "\n  nop\n";
  text += "  blr\n";
  struct abi_case {
    const char* name;
    const char* triple;
    std::vector<std::string> flags;
  };
  const abi_case abis[] = {
      {"v2", "powerpc64-unknown-freebsd15.1", {}},
      {"v2le", "powerpc64le-unknown-freebsd15.1", {"-EL"}},
  };
  for (const abi_case& a : abis) {
    const std::string obj = dir.file(std::string(a.name) + ".o");
    ASSERT_TRUE(ppc64test::assemble(a.triple, text, obj));
    for (int align : {0, -5}) {
      SCOPED_TRACE(std::string(a.name) + " --plt-align=" + std::to_string(align));
      const std::string out = dir.file(std::string(a.name) + std::to_string(align) + ".so");
      std::vector<std::string> args = a.flags;
      args.insert(args.end(), {"-shared", "--plt-align=" + std::to_string(align), obj, "-o", out});
      vktest::run_result l = vktest::vk(args);
      ASSERT_EQ(l.status, 0) << l.err;
      std::map<std::string, stub_listing> stubs = plt_call_stubs(out);
      ASSERT_EQ(stubs.size(), static_cast<size_t>(calls));
      std::vector<const stub_listing*> by_address;
      for (const auto& [name, s] : stubs) by_address.push_back(&s);
      std::sort(by_address.begin(), by_address.end(),
                [](const stub_listing* x, const stub_listing* y) {
                  return x->address < y->address;
                });
      int near = 0, far = 0;
      for (size_t i = 0; i < by_address.size(); i++) {
        const stub_listing& s = *by_address[i];
        ASSERT_GE(s.insns.size(), 4u);
        EXPECT_EQ(s.insns.back(), "bctr");
        const bool is_far = s.insns[1].rfind("addis 12, 2,", 0) == 0;
        EXPECT_EQ(s.insns.size(), is_far ? 5u : 4u);
        (is_far ? far : near)++;
        if (i + 1 == by_address.size()) break;
        const uint64_t end = s.address + 4 * s.insns.size();
        const uint64_t next = by_address[i + 1]->address;
        const uint64_t next_size = 4 * by_address[i + 1]->insns.size();
        if (align == 0 || end % 32 + next_size <= 32) {
          EXPECT_EQ(next, end);
        } else {
          EXPECT_EQ(next % 32, 0u);
        }
      }
      EXPECT_GT(near, 0);
      EXPECT_GT(far, 0);
    }
  }
}

// The branches of every code section of an input are found, wherever the
// input lists it: code sections behind data, one in a code section of its
// own name, and an input with no code at all between two with calls.  Each
// call of a shared library to an undefined function gets its PLT call stub.
TEST(Ppc64StubSizing, CallsOfCodeListedAfterDataGetStubs) {
  vktest::scratch_dir dir;
  const std::string first = dir.file("first.o");
  const std::string data = dir.file("data.o");
  const std::string second = dir.file("second.o");
  const char* triple = "powerpc64-unknown-freebsd15.1";
  auto fn = [](const char* section, const char* name, const char* callee) {
    return std::string(".section ") + section + "\n.globl " + name + "\n.type " + name +
           ",@function\n" + name + ":\n  bl " + callee + "\n  nop\n  blr\n";
  };
  const std::string a = ".abiversion 2\n" + fn(".text.a,\"ax\",@progbits", "a", "f0") +
                        ".data\n.quad 1\n" + fn("mycode,\"ax\",@progbits", "b", "f1") +
                        ".section .rodata\n.quad 2\n" + fn(".text.c,\"ax\",@progbits", "c", "f2");
  ASSERT_TRUE(ppc64test::assemble(triple, a, first));
  ASSERT_TRUE(ppc64test::assemble(triple, ".abiversion 2\n.data\n.quad 3\n", data));
  const std::string b = ".abiversion 2\n.section .rodata\n.quad 4\n" +
                        fn(".text.d,\"ax\",@progbits", "d", "f3");
  ASSERT_TRUE(ppc64test::assemble(triple, b, second));
  const std::string out = dir.file("lib.so");
  vktest::run_result l = vktest::vk({"-shared", first, data, second, "-o", out});
  ASSERT_EQ(l.status, 0) << l.err;
  vktest::run_result d = vktest::run({"llvm-objdump", "-d", "--no-show-raw-insn", out});
  ASSERT_EQ(d.status, 0) << d.err;
  for (const char* f : {"f0", "f1", "f2", "f3"})
    EXPECT_NE(d.out.find(std::string(".plt_call.") + f + ">:"), std::string::npos) << f << d.out;
}

}  // namespace
