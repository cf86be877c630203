// A relocation's reference to a symbol that no file defines is judged by
// one rule, whichever relocate hook applies it: reported as an error
// unless --warn-unresolved-symbols makes it a warning, not reported when
// --unresolved-symbols ignores it, and an error whatever the options for a
// symbol of hidden visibility.  The generic ELF targets (--oformat
// elf64-big, elf32-big) and the PowerPC32 target follow it as the
// PowerPC64 target does; where nothing stops the link, the field gets the
// symbol's value 0 (a static PowerPC32 link once refused the word).

#include <gtest/gtest.h>

#include "common/e2e.h"

namespace {

struct policy_case {
  const char* what;
  bool hidden;
  std::vector<std::string> flags;
  int status;
  // The whole of standard error per target: "$VK" stands for vk's path,
  // "$IN" for the input's.
  const char* ppc64_err;
  const char* generic_err;
};

const char kError[] = "$VK: $IN:(.data+0x0): undefined reference to `missing'\n";
const char kWarning[] = "$VK: $IN:(.data+0x0): warning: undefined reference to `missing'\n";
const char kFailed[] =
    "$VK: $IN:(.data+0x0): undefined reference to `missing'\n"
    "$VK: final link failed: bad value\n";
const char kHidden64[] =
    "$VK: $IN:(.data+0x0): undefined reference to `missing'\n"
    "$VK: $OUT: hidden symbol `missing' isn't defined\n"
    "$VK: final link failed: bad value\n";

const std::vector<policy_case>& cases() {
  static const std::vector<policy_case> table = {
      {"reported as an error by default", false, {}, 1, kError, kFailed},
      {"a warning", false, {"--warn-unresolved-symbols"}, 0, kWarning, kWarning},
      {"ignored", false, {"--unresolved-symbols=ignore-all"}, 0, "", ""},
      {"ignored in objects", false, {"--unresolved-symbols=ignore-in-object-files"}, 0, "", ""},
      {"hidden: an error even as a warning", true, {"--warn-unresolved-symbols"}, 1, kHidden64,
       kFailed},
      {"hidden: an error even when ignored", true, {"--unresolved-symbols=ignore-all"}, 1,
       kHidden64, kFailed},
  };
  return table;
}

std::string expand(std::string text, const std::string& in, const std::string& out) {
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"$VK", vktest::vk_path()}, {"$IN", in}, {"$OUT", out}}) {
    for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size())
      text.replace(at, key.size(), value);
  }
  return text;
}

// An object whose .data holds the address of `missing', in a word of the
// target's address size.
std::string object(const vktest::scratch_dir& dir, bool elf64, bool hidden) {
  const std::string text = std::string(elf64 ? "  .abiversion 2\n" : "") +
                           "  .text\n  .globl _start\n_start:\n  blr\n" +
                           (hidden ? "  .hidden missing\n" : "") + "  .data\n" +
                           (elf64 ? "  .p2align 3\n  .quad missing\n" : "  .long missing\n");
  const std::string out = dir.file(std::string(elf64 ? "u64" : "u32") + (hidden ? "h.o" : ".o"));
  vktest::run_result r = vktest::assemble(
      elf64 ? "powerpc64-unknown-freebsd15.1" : "powerpc-unknown-freebsd15.1", text, out);
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

TEST(UndefinedReferences, OneRuleForEveryRelocateHook) {
  vktest::scratch_dir dir;
  struct target {
    const char* name;
    bool elf64;
    std::vector<std::string> flags;
    bool generic;
  };
  const target targets[] = {
      {"elf64-powerpc", true, {}, false},
      {"elf64-big", true, {"--oformat", "elf64-big"}, true},
      {"elf32-big", false, {"-m", "elf32ppc_fbsd", "--oformat", "elf32-big"}, true},
      // (Its messages are those of the generic targets.)
      {"elf32-powerpc", false, {"-m", "elf32ppc_fbsd"}, true},
  };
  for (const target& t : targets) {
    for (const policy_case& c : cases()) {
      SCOPED_TRACE(std::string(t.name) + ": " + c.what);
      const std::string in = object(dir, t.elf64, c.hidden);
      const std::string out = dir.file("out");
      std::vector<std::string> args = t.flags;
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      args.insert(args.end(), {in, "-o", out});
      vktest::run_result r = vktest::vk(args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, expand(t.generic ? c.generic_err : c.ppc64_err, in, out));
      if (c.status != 0) {
        EXPECT_TRUE(vktest::absent(out));
        continue;
      }
      // The word holds 0: the undefined symbol's value.
      const std::string hex = vktest::run({"llvm-readelf", "-x", ".data", out}).out;
      EXPECT_NE(hex.find(t.elf64 ? "00000000 00000000" : "00000000"), std::string::npos) << hex;
    }
  }
}

}  // namespace
