// Finishing an output: debugging sections compressed when the output asks
// for it (read back by llvm-readelf and llvm-dwarfdump), and the file type
// of a position-independent executable settled from its lowest load
// address.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "elf_test_util.h"
#include "objfile/compress.h"
#include "objfile/elf/elf_consts.h"
#include "objfile/kam.h"
#include "objfile/link_info.h"
#include "objfile/section.h"
#include "output_harness.h"

namespace {

using elfout::output_spec;
using elfout::section_spec;

// A DWARF 4 compilation unit of NAMES subprograms, with inline strings
// only, so that it needs no relocations: .debug_abbrev and .debug_info.
std::vector<uint8_t> abbrevs() {
  // The codes 1 and 2 that open the two entries are the ones info() writes in front of its DIEs,
  // so the two functions must change together.
  return {1, 0x11, 1, 0x03, 0x08, 0x25, 0x08, 0, 0,   // compile unit: name, producer
          2, 0x2e, 0, 0x03, 0x08, 0, 0,               // subprogram: name
          0};
}
std::vector<uint8_t> info(unsigned names) {
  // The explicit length of 8 is needed because the literal starts with a NUL, where a plain
  // C-string constructor would stop.
  std::string body("\0\4\0\0\0\0\10\1", 8);  // version 4, abbrevs at 0, 8-byte addresses, DIE 1
  auto text = [&](const std::string& s) { body.append(s).push_back('\0'); };
  text("squeezed.c");
  text("vk test producer");
  for (unsigned i = 0; i < names; i++) {
    body.push_back('\2');
    text("function_number_" + std::to_string(i));
  }
  // A zero code closes the compile unit's list of children.
  body.push_back('\0');
  // The length leaves out its own four bytes and is stored most significant byte first, to suit a
  // big-endian target. With no names the body is 8 + 11 + 17 + 1 = 37 bytes, so the field is 0, 0,
  // 0, 37 and the section takes 41.
  const uint32_t len = static_cast<uint32_t>(body.size());
  std::vector<uint8_t> out = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8),
                              uint8_t(len)};
  for (char c : body) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// The compression flags reach the writer as extra file flags, while the section contents stay the
// same for each case. That lets the test compare what it reads back with a fresh info(200).
output_spec debug_object(flagword compression) {
  output_spec spec;
  spec.link_kind = kam_output_relocatable;
  spec.extra_file_flags = compression;
  spec.sections = {
      {".text", KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS | KAM_SEC_CODE |
                    KAM_SEC_READONLY,
       0, ~uint64_t{0}, 0, 2, {0x4e, 0x80, 0x00, 0x20}},
      {".debug_abbrev", KAM_SEC_HAS_CONTENTS | KAM_SEC_DEBUGGING, 0, ~uint64_t{0}, 0, 0,
       abbrevs()},
      {".debug_info", KAM_SEC_HAS_CONTENTS | KAM_SEC_DEBUGGING, 0, ~uint64_t{0}, 0, 0,
       info(200)},
  };
  return spec;
}

TEST(OutputCompression, DebugSectionsAreCompressedAndReadable) {
  struct compression_case {
    const char* label;
    flagword flags;
    const char* info_name;   // the name the .debug_info contents end up under
    bool shf_compressed;
    bool dwarfdump = true;   // llvm-dwarfdump reads it (its zstd support is newer)
  };
  // KAM_FILE_COMPRESS alone renames the section to .zdebug_info and sets no section flag. Adding
  // KAM_FILE_COMPRESS_ELF_HEADER keeps the name and marks the section SHF_COMPRESSED instead.
  const compression_case cases[] = {
      {"none", 0, ".debug_info", false},
      {"zlib-gabi", KAM_FILE_COMPRESS | KAM_FILE_COMPRESS_ELF_HEADER, ".debug_info", true},
      {"zstd", KAM_FILE_COMPRESS | KAM_FILE_COMPRESS_ELF_HEADER | KAM_FILE_COMPRESS_ZSTD,
       ".debug_info", true, false},
      {"zlib-zunt", KAM_FILE_COMPRESS, ".zdebug_info", false},
  };
  vktest::scratch_dir dir;
  for (const compression_case& c : cases) {
    SCOPED_TRACE(c.label);
    elftest::reset_library();
    const std::string out = dir.file(std::string(c.label) + ".o");
    const elfout::output_result r = elfout::write_output(out, debug_object(c.flags));
    ASSERT_TRUE(r.ok) << r.error;

    bool found = false;
    for (const elftest::readelf_section& s : elftest::readelf_sections(out)) {
      // Both spellings are matched so that an abbreviation section wrongly compressed under the
      // old scheme fails the name check rather than being passed over.
      if (s.name == ".debug_abbrev" || s.name == ".zdebug_abbrev") {
        // Too small to gain from compression: kept plain, under its name.
        EXPECT_EQ(s.name, ".debug_abbrev");
        EXPECT_EQ(s.flags & SHF_COMPRESSED, 0u);
      }
      if (s.name != c.info_name) continue;
      found = true;
      EXPECT_EQ((s.flags & SHF_COMPRESSED) != 0, c.shf_compressed);
      // The size listed is the one stored in the file, so it must fall below the 4131 bytes that
      // info(200) builds.
      if (c.flags & KAM_FILE_COMPRESS) {
        EXPECT_LT(s.size, info(200).size());
      }
    }
    EXPECT_TRUE(found) << c.info_name;

    // Our own reader gives the contents back.
    {
      bool recognised = false;
      // KAM_FILE_DECOMPRESS asks for expanded contents, yet the section is still looked up by its
      // name in the file, .zdebug_info included. The bytes come back in a heap block that the test
      // frees before closing the handle.
      kam* in = elftest::open_object(out, &recognised, KAM_FILE_DECOMPRESS);
      ASSERT_NE(in, nullptr);
      EXPECT_TRUE(recognised);
      asection* sec = kam_find_section(in, c.info_name);
      ASSERT_NE(sec, nullptr);
      kam_byte* bytes = nullptr;
      ASSERT_TRUE(kam_full_section_bytes(in, sec, &bytes));
      EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sec->size), info(200));
      free(bytes);
      elftest::close_file(in);
    }
    if (!c.dwarfdump) continue;
    const vktest::run_result d = vktest::run({"llvm-dwarfdump", "--debug-info", out});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, "");
    EXPECT_NE(d.out.find("DW_AT_name\t(\"squeezed.c\")"), std::string::npos) << d.out;
    // Names run from 0 to 199, so finding the last one shows that the section was expanded to its
    // end.
    EXPECT_NE(d.out.find("\"function_number_199\""), std::string::npos);
  }
}

TEST(PieFileType, SettledFromTheLowestLoadAddress) {
  struct pie_case {
    uint64_t base;
    unsigned e_type;
    const char* readelf_type;
  };
  // Both cases ask for the same kind of output and differ only in base: at 0 the file stays
  // ET_DYN, at 0x10000000 it becomes ET_EXEC.
  const pie_case cases[] = {
      {0, ET_DYN, "SharedObject"},
      {0x10000000, ET_EXEC, "Executable"},
  };
  vktest::scratch_dir dir;
  for (const pie_case& c : cases) {
    SCOPED_TRACE(c.base);
    elftest::reset_library();
    output_spec spec;
    spec.link_kind = kam_output_pie;
    spec.entry = c.base;
    // Both addresses move with the base and .text stays lowest, so the base is the lowest load
    // address; in the second case .data lands at 0x10010000.
    spec.sections = {
        {".text", KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS | KAM_SEC_CODE |
                      KAM_SEC_READONLY,
         c.base, ~uint64_t{0}, 0, 2, {0x4e, 0x80, 0x00, 0x20}},
        {".data", KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_HAS_CONTENTS | KAM_SEC_DATA,
         c.base + 0x10000, ~uint64_t{0}, 0, 3, std::vector<uint8_t>(8, 1)},
    };
    const std::string out = dir.file("pie");
    const elfout::output_result r = elfout::write_output(out, spec);
    ASSERT_TRUE(r.ok) << r.error;
    // The type is checked twice, as the harness reports it and as llvm-readelf decodes it from the
    // written header.
    EXPECT_EQ(r.e_type, c.e_type);
    const vktest::run_result h =
        vktest::run({"llvm-readelf", "--elf-output-style=LLVM", "--file-header", out});
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_EQ(h.err, "");
    EXPECT_NE(h.out.find(c.readelf_type), std::string::npos) << h.out;
  }
}

}  // namespace
