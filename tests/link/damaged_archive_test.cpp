// Damaged archives are errors, whether their members are taken through the
// symbol index, by walking an archive that has none, or all of them with
// --whole-archive: the archive's message, status 1 and no output, never a
// link that quietly leaves the member out.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "common/elf_patch.h"

namespace {

const char kMember[] = ".text\n.globl _start\n_start:\n  blr\n";
// A member with relocations, and one after it that gives the archive room.
const char kRelocMember[] =
    ".text\n.globl _start\n_start:\n  bl f\n  nop\n  blr\n.globl f\nf:\n  blr\n";
const char kPadMember[] = ".data\n.globl pad\npad:\n  .space 4096\n";

// Header fields of the member whose contents are the first ELF object.
constexpr size_t kNameField = 0;
constexpr size_t kNameWidth = 16;
constexpr size_t kSizeField = 48;
constexpr size_t kSizeWidth = 10;

// TEXT left-aligned and padded with spaces to WIDTH bytes at AT.
void put_field(std::string& bytes, size_t at, size_t width, const std::string& text) {
  ASSERT_LE(text.size(), width);
  bytes.replace(at, width, text + std::string(width - text.size(), ' '));
}

struct damage {
  const char* name;
  bool with_index;     // llvm-ar's symbol index, or none (rcS)
  const char* member;  // the member's file name (a long one goes to the "//" table)
  size_t field, width;
  const char* text;
};

const damage kCases[] = {
    {"size past the end of the file", false, "s.o", kSizeField, kSizeWidth, "99999"},
    {"size past the end, with an index", true, "s.o", kSizeField, kSizeWidth, "99999"},
    {"negative size", true, "s.o", kSizeField, kSizeWidth, "-5"},
    {"size that is no number", false, "s.o", kSizeField, kSizeWidth, "x"},
    {"long name past the name table", true, "a_rather_long_member_name.o", kNameField,
     kNameWidth, "/99999"},
    {"long name without a name table", true, "s.o", kNameField, kNameWidth, "/0"},
    {"inline name longer than the member", true, "s.o", kNameField, kNameWidth, "#1/99999"},
    {"inline name longer than the member, no index", false, "s.o", kNameField, kNameWidth,
     "#1/99999"},
};

TEST(DamagedArchive, IsAnErrorLinkedNormallyAndWhole) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  for (const damage& d : kCases) {
    SCOPED_TRACE(d.name);
    const std::string object = dir.file(d.member);
    ASSERT_EQ(vktest::assemble(abi.triple, kMember, object).status, 0);
    const std::string archive = dir.file("bad.a");
    std::remove(archive.c_str());
    vktest::run_result ar =
        vktest::run({"llvm-ar", "--format=gnu", d.with_index ? "rc" : "rcS", archive, object});
    ASSERT_EQ(ar.status, 0) << ar.err;
    std::string bytes = vktest::read_file(archive);
    const size_t elf = bytes.find("\x7f" "ELF");
    ASSERT_NE(elf, std::string::npos);
    ASSERT_GE(elf, 60u);
    put_field(bytes, elf - 60 + d.field, d.width, d.text);
    vktest::write_file(archive, bytes);

    for (bool whole : {false, true}) {
      const std::string out = dir.file("out");
      std::vector<std::string> args = {"-static", "-e", "_start", "-o", out};
      if (whole) args.push_back("--whole-archive");
      args.push_back(archive);
      vktest::run_result r = vktest::link(abi, args);
      EXPECT_EQ(r.status, 1) << (whole ? "--whole-archive" : "normal");
      EXPECT_EQ(r.err, vktest::vk_path() + ": " + archive +
                           ": error adding symbols: malformed archive\n")
          << (whole ? "--whole-archive" : "normal");
      EXPECT_TRUE(vktest::absent(out));
    }
  }
}

// The damage is in the header: the same archive intact links, beside one
// of no members at all, which links as nothing.
TEST(DamagedArchive, IntactAndEmptyArchivesLink) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  const std::string object = dir.file("a_rather_long_member_name.o");
  ASSERT_EQ(vktest::assemble(abi.triple, kMember, object).status, 0);
  const std::string empty = dir.file("empty.a");
  vktest::write_file(empty, "!<arch>\n");
  const struct {
    const char* ar_flags;
    bool whole;
  } cases[] = {{"rc", false}, {"rc", true}, {"rcS", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ar_flags) + (c.whole ? " --whole-archive" : ""));
    const std::string archive = dir.file(std::string("good-") + c.ar_flags + ".a");
    std::remove(archive.c_str());
    ASSERT_EQ(vktest::run({"llvm-ar", "--format=gnu", c.ar_flags, archive, object}).status, 0);
    const std::string out = dir.file("out");
    std::vector<std::string> args = {"-static", "-e", "_start", "-o", out};
    if (c.whole) args.push_back("--whole-archive");
    args.push_back(empty);
    args.push_back(archive);
    vktest::run_result r = vktest::link(abi, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(vktest::absent(out));
  }
}

// The bounds of a member's relocation table are the member's: a table that
// runs past its member, though not past the archive, is refused with the
// same message in the relocation scan and in garbage collection.
TEST(DamagedArchive, RelocationsPastTheMemberAreRefused) {
  const vktest::target_abi& abi = vktest::abi_ppc64();
  vktest::scratch_dir dir;
  const std::string object = dir.file("r.o"), pad = dir.file("pad.o");
  ASSERT_EQ(vktest::assemble(abi.triple, kRelocMember, object).status, 0);
  ASSERT_EQ(vktest::assemble(abi.triple, kPadMember, pad).status, 0);
  vktest::elf_patch p = vktest::elf_patch::load(object);
  const unsigned rela = static_cast<unsigned>(p.find(".rela.text"));
  const uint64_t size = p.get(rela, vktest::shdr_field::size) + p.bytes().size();
  p.set(rela, vktest::shdr_field::size, size);
  p.save(object);
  const std::string archive = dir.file("lib.a");
  ASSERT_EQ(vktest::run({"llvm-ar", "--format=gnu", "rc", archive, object, pad}).status, 0);
  char size_text[32];
  std::snprintf(size_text, sizeof size_text, "%#lx", static_cast<unsigned long>(size));
  const std::string vk = vktest::vk_path(), member = archive + "(r.o)";
  for (const char* gc : {"--no-gc-sections", "--gc-sections"}) {
    SCOPED_TRACE(gc);
    const std::string out = dir.file("out");
    const vktest::run_result r =
        vktest::link(abi, {"-static", gc, "-e", "_start", "-u", "_start", "-o", out, archive});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(vk + ": warning: " + member + " has a section extending past end of file\n" +
                              vk + ": error: " + member + "(.rela.text) is too large (" +
                              size_text + " bytes)\n",
                          0),
              0u)
        << r.err;
    EXPECT_TRUE(vktest::absent(out));
  }
}

}  // namespace
