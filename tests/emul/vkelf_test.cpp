// Generic ELF emulation helpers: run-path lists without duplicates, and
// the run-time loader's hints file in both byte orders, damaged ones
// included.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "linker/emul/vkelf.h"
#include "linker/linker_test_util.h"

namespace {

using linkertest::FrontEnd;

// Checks the run-path list builder and the hints file reader by constructing hints files byte by
// byte, so that each header field can be damaged separately. The same bytes go through the parser
// in memory and through the file reader, and both must give the same directories. strings_of()
// copies a null-terminated list and frees it, so it suits only lists the caller owns, not the
// cached one from vkelf_hints_dirs().
std::vector<std::string> strings_of(char** list) {
  std::vector<std::string> out;
  for (char** p = list; *p != nullptr; ++p) out.emplace_back(*p);
  vkelf_hints_free(list);
  return out;
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v, bool little) {
  // For 0x01020304 the first byte is 0x04 in little-endian order (shift 0) and 0x01 in big-endian
  // order (shift 24).
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (little ? 8 * i : 24 - 8 * i));
}

// A hints file: header, a string table at 128 holding LIST (with its NUL)
// after PAD bytes.
struct hints_file {
  bool little = true;
  uint32_t magic = 0x746e6845;
  uint32_t version = 1;
  std::string list = "/lib:/usr/lib";
  uint32_t pad = 3;
  int64_t length_delta = 0;  // added to the recorded list length
  std::vector<uint8_t> bytes() const {
    // The default list has 13 characters, so the file is 128 + 3 + 13 + 1 = 145 bytes. The
    // recorded table size is 17, including the NUL, while the recorded list length is 13, without
    // it.
    std::vector<uint8_t> b(128 + pad + list.size() + 1, 0);
    put32(b, 0, magic, little);
    put32(b, 4, version, little);
    put32(b, 8, 128, little);
    put32(b, 12, static_cast<uint32_t>(pad + list.size() + 1), little);
    put32(b, 16, pad, little);
    put32(b, 20, static_cast<uint32_t>(static_cast<int64_t>(list.size()) + length_delta), little);
    for (size_t i = 0; i < list.size(); ++i) b[128 + pad + i] = static_cast<uint8_t>(list[i]);
    return b;
  }
};

TEST_F(FrontEnd, PathListAppendKeepsWholeElementsOnce) {
  link_config.rpath_separator = ':';
  char* list = nullptr;
  // Only whole elements count as duplicates: /a is still added although /a/b begins with it, and
  // /a/bc is not taken for /a/b.
  for (const char* p : {"/a/b", "/a", "/a/b", "/a/bc", "/a", "b"}) vkelf_path_list_append(&list, p);
  EXPECT_STREQ(list, "/a/b:/a:/a/bc:b");
  free(list);
}

TEST_F(FrontEnd, HintsFileBothByteOrdersAndDamage) {
  struct hints_case {
    const char* what;
    hints_file file;
    size_t cut;  // bytes dropped from the end
    const char* sysroot;
    std::vector<std::string> dirs;
  };
  hints_file big;
  big.little = false;
  hints_file relative;
  // Empty pieces are to be dropped, and only absolute ones get the sysroot in front.
  relative.list = "/lib::rel/dir:/usr/local/lib:";
  hints_file wrong_magic;
  wrong_magic.magic = 0x746e6846;
  hints_file version2;
  version2.version = 2;
  hints_file too_long;
  // A length of 14 after 3 bytes of padding reaches exactly the table's end at 17, which leaves no
  // room for the terminating NUL.
  too_long.length_delta = 1;
  hints_file huge;
  // The recorded length becomes 0xffffffff. Added to the padding of 3 in 32 bits it would wrap to
  // 2 and look valid.
  huge.length_delta = 0xffffffffLL - static_cast<int64_t>(huge.list.size());
  hints_file empty;
  empty.list = "";
  hints_file embedded_nul;
  // The explicit length of 8 keeps the text behind the embedded NUL, where a plain C string would
  // stop after /a.
  embedded_nul.list = std::string("/a\0/b:/c", 8);
  const hints_case cases[] = {
      {"little-endian", hints_file{}, 0, "", {"/lib", "/usr/lib"}},
      {"big-endian", big, 0, "/root", {"/root/lib", "/root/usr/lib"}},
      {"relative and empty pieces", relative, 0, "/r",
       {"/r/lib", "rel/dir", "/r/usr/local/lib"}},
      {"wrong magic", wrong_magic, 0, "", {}},
      {"version 2", version2, 0, "", {}},
      {"list runs past the end", too_long, 0, "", {}},
      {"list length near 4 GiB", huge, 0, "", {}},
      {"terminating byte missing", hints_file{}, 1, "", {}},
      {"short header", hints_file{}, 128 + 3 + 13 + 1 - 100, "", {}},
      {"empty list", empty, 0, "", {}},
      {"list ends at a NUL", embedded_nul, 0, "", {"/a"}},
  };
  vktest::scratch_dir dir;
  for (const hints_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = c.file.bytes();
    // For the short header the cut is 145 - 100 = 45, which leaves 100 bytes, fewer than the 128
    // in front of the string table.
    b.resize(b.size() - c.cut);
    EXPECT_EQ(strings_of(vkelf_hints_parse(b.data(), b.size(), c.sysroot)), c.dirs);
    const std::string path = dir.path() + "/hints";
    vktest::write_bytes(path, b);
    EXPECT_EQ(strings_of(vkelf_hints_read(path.c_str(), c.sysroot)), c.dirs);
  }
  EXPECT_TRUE(strings_of(vkelf_hints_read((dir.path() + "/missing").c_str(), "")).empty());
  // Missing input gives an empty list, not a null pointer, which strings_of() would dereference.
  EXPECT_TRUE(strings_of(vkelf_hints_parse(nullptr, 0, "")).empty());
}

TEST_F(FrontEnd, HintsDirectoriesComeFromTheSysrootOnce) {
  vktest::scratch_dir dir;
  std::filesystem::create_directories(dir.path() + "/var/run");
  hints_file f;
  vktest::write_bytes(dir.path() + "/var/run/ld-elf.so.hints", f.bytes());
  const std::string root = dir.path();
  lang_sysroot = root.c_str();
  // The reset comes after the sysroot is set, so that no list kept from an earlier test is
  // returned.
  vkelf_reset_for_tests();
  char* const* dirs = vkelf_hints_dirs();
  ASSERT_NE(dirs[0], nullptr);
  EXPECT_EQ(std::string(dirs[0]), root + "/lib");
  // Kept for the run: a changed file is not read again.
  vktest::write_bytes(dir.path() + "/var/run/ld-elf.so.hints", {});
  // Comparing the pointers shows that the kept list itself is returned. It belongs to the cache
  // and is not freed here.
  EXPECT_EQ(vkelf_hints_dirs(), dirs);
  vkelf_reset_for_tests();
  EXPECT_EQ(vkelf_hints_dirs()[0], nullptr);
  vkelf_reset_for_tests();
  // The sysroot pointed into the local string root, so it must be put back before that string is
  // destroyed.
  lang_sysroot = "";
}

}  // namespace
