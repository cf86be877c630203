// Helpers of the ELF-linking tests: objects made by clang and llvm-mc for
// the default 64-bit PowerPC target, an ELF link table on an output of that
// target, and link callbacks that record what the library reports.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/kam.h"
#include "objfile/link_info.h"

namespace elflinktest {

constexpr const char* kTriple = "powerpc64-unknown-freebsd15.1";

// True when clang, llvm-mc and llvm-ar are all there.
bool have_tools();

// Compiles the fixture tests/fixtures/elflink/SOURCE (C or C++ by its
// suffix) into DIR/OUT with EXTRA flags for TRIPLE; "" with a test failure
// when clang fails.
std::string compile_fixture(const vktest::scratch_dir& dir, const std::string& source,
                            const std::string& out, const std::vector<std::string>& extra = {},
                            const char* triple = kTriple);
// Assembles TEXT with llvm-mc into DIR/OUT.
std::string assemble(const vktest::scratch_dir& dir, const std::string& out,
                     const std::string& text);
// llvm-ar rcs DIR/NAME MEMBERS...
std::string archive(const vktest::scratch_dir& dir, const std::string& name,
                    const std::vector<std::string>& members);

// A test whose objects the tools make (skipped without them), on a freshly
// reset library; OBJ assembles TEXT into DIR/NAME.
class tool_test : public testing::Test {
 protected:
  void SetUp() override;
  std::string obj(const std::string& name, const std::string& text) {
    return assemble(dir, name, text);
  }
  vktest::scratch_dir dir;
};

// Opens PATH and recognises it as KIND; NULL on failure.
kam* open_as(const std::string& path, kam_format_kind kind);

// A link: the output (elf64-powerpc-freebsd, in memory), the ELF link
// table, and callbacks that log every report as one line.
struct link_fixture {
  explicit link_fixture(const char* output_target = "elf64-powerpc-freebsd");
  ~link_fixture();
  link_fixture(const link_fixture&) = delete;
  link_fixture& operator=(const link_fixture&) = delete;

  // Admits INPUT's sections the way the front end does (COMDAT and
  // linkonce resolution) and adds its symbols.
  bool add(kam* input);
  // Opens an object or an archive and adds it; the handle stays open until
  // the fixture ends.
  kam* add_file(const std::string& path, kam_format_kind kind, bool* ok);
  elf_link_hash_entry* find(const char* name, bool follow = true);

  kam_link_info info{};
  kam_link_callback_table callbacks{};
  kam* output = nullptr;
  elf_link_table* table = nullptr;
  std::vector<std::string> log;  // "dup:NAME:FILE", "clash:NAME:STATE:SIZE", "member:NAME:FILE"
  std::vector<kam*> opened;
  bool refuse_members = false;
};

// Base name of a file handle, with the archive's name in front for a member.
std::string file_label(const kam* abfd);

}  // namespace elflinktest
