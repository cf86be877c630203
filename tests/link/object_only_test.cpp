// Relocatable links that mix plain objects with LTO intermediate code keep
// the plain parts, linked again, in the output's ".gnu_object_only".

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

using vktest::run_result;
using vktest::scratch_dir;

// Links plain objects, LTO intermediate code and mixtures of both with vk -r and reads the outputs
// back. The compile and assemble helpers turn fixtures and inline text into objects in the scratch
// directory, and one test takes four sets of inputs through the same steps. The embedded object is
// recovered from a hex dump by section_bytes and checked by its ELF header and the function names
// in it. The links share a TMPDIR of their own, whose entries are counted after each link.
const std::string kDir = std::string(VK_FIXTURES_DIR) + "/link/object_only/";

std::string compile(const scratch_dir& dir, const std::string& name) {
  // Cuts the name at its last dot: "plain.c" gives "plain.o".
  const std::string obj = dir.file(name.substr(0, name.rfind('.')) + ".o");
  run_result r = vktest::cc(vktest::abi_ppc64(), kDir + name, obj, {"-O1"});
  EXPECT_EQ(r.status, 0) << r.err;
  return obj;
}

std::string assemble(const scratch_dir& dir, const std::string& name, const std::string& text) {
  const std::string src = dir.file(name + ".s");
  const std::string obj = dir.file(name + ".o");
  vktest::write_file(src, text);
  run_result r = vktest::run({"llvm-mc", "-triple=powerpc64-unknown-freebsd15.1", "-filetype=obj",
                              src, "-o", obj});
  EXPECT_EQ(r.status, 0) << r.err;
  return obj;
}

// The bytes of SECTION in FILE, read back from llvm-readelf's hex dump.
std::string section_bytes(const std::string& file, const std::string& section) {
  run_result dump = vktest::run({"llvm-readelf", "-x", section, file});
  std::string bytes;
  size_t at = 0;
  while ((at = dump.out.find("0x", at)) != std::string::npos) {
    size_t p = dump.out.find(' ', at);  // past the address
    // A row holds an address and then at most four words of up to four bytes each.
    for (int word = 0; word < 4 && p != std::string::npos; ++word) {
      while (p < dump.out.size() && dump.out[p] == ' ') ++p;
      size_t k = p;
      while (k < dump.out.size() && isxdigit(static_cast<unsigned char>(dump.out[k]))) ++k;
      // A run that is empty, of odd length or longer than eight digits is not a word of the dump
      // and ends the row. A short last word such as "05" still passes and gives one byte.
      if (k == p || (k - p) % 2 != 0 || k - p > 8) break;
      for (size_t i = p; i < k; i += 2)
        bytes.push_back(static_cast<char>(std::stoi(dump.out.substr(i, 2), nullptr, 16)));
      p = k;
    }
    // Going on from the line end skips the text column, where a "0x" could be taken for an
    // address.
    at = dump.out.find('\n', at);
    if (at == std::string::npos) break;
  }
  return bytes;
}

size_t entries(const std::string& path) {
  size_t n = 0;
  if (DIR* d = opendir(path.c_str())) {
    // The test on the first character leaves out "." and "..", and hidden files with them. A
    // directory that cannot be opened counts as 0 entries.
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST(ObjectOnly, MixedRelocatableLinks) {
  scratch_dir dir;
  const std::string plain = compile(dir, "plain.c");
  const std::string other = compile(dir, "other.c");
  const std::string slim = dir.file("slim.o");
  ASSERT_EQ(vktest::run({"llvm-mc", "-triple=powerpc64-unknown-freebsd15.1", "-filetype=obj",
                         kDir + "slim_ir.s", "-o", slim})
                .status,
            0);
  // The .incbin reads plain.o while assembling, so plain.c must have been compiled by now.
  const std::string mixed =
      assemble(dir, "mixed",
               "  .section .gnu_object_only,\"e\",@progbits\n  .incbin \"" + plain +
                   "\"\n  .section .gnu.lto_.lto.abc,\"e\",@progbits\n  .byte 1,0,0,0,1,0,0,0\n");
  const std::string tmp = dir.file("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0777), 0);
  struct mix_case {
    const char* what;
    std::vector<std::string> inputs;
    bool object_only;
  };
  const mix_case cases[] = {
      {"two plain objects", {plain, other}, false},
      {"plain and slim IR", {plain, slim}, true},
      {"a mixed object", {mixed}, true},
      {"mixed and plain", {mixed, other}, true},
  };
  for (const mix_case& c : cases) {
    const std::string out = dir.file("out.o");
    std::vector<std::string> argv = {"env", "TMPDIR=" + tmp, vktest::vk_path(), "-r"};
    argv.insert(argv.end(), c.inputs.begin(), c.inputs.end());
    argv.insert(argv.end(), {"-o", out});
    run_result r = vktest::run(argv);
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
    run_result sections = vktest::run({"llvm-readelf", "-S", out});
    EXPECT_EQ(sections.err, "") << c.what;
    const bool has = sections.out.find(".gnu_object_only") != std::string::npos;
    EXPECT_EQ(has, c.object_only) << c.what << "\n" << sections.out;
    if (has) {
      // The section holds a whole relocatable object with the plain code.
      const std::string bytes = section_bytes(out, ".gnu_object_only");
      // The literal is split because E is a hexadecimal digit and would otherwise be read as part
      // of the \x7f escape.
      EXPECT_EQ(bytes.substr(0, 4), "\x7f" "ELF") << c.what;
      // Bytes 16 and 17 are e_type, here in big-endian order. The explicit length 2 keeps the
      // leading zero byte from ending the string.
      EXPECT_EQ(bytes.substr(16, 2), std::string("\0\1", 2)) << c.what;  // ET_REL
      EXPECT_NE(bytes.find("plain_func"), std::string::npos) << c.what;
      // Of the cases that have the section, the one with other.o as its last input must also carry
      // other_func.
      EXPECT_EQ(bytes.find("other_func") != std::string::npos,
                c.inputs.back() == other) << c.what;
    }
    // Extracted and relinked temporaries are gone.
    EXPECT_EQ(entries(tmp), 0u) << c.what;
  }
}

}  // namespace
