// Relocatable clang objects of the three triples: debug sections read with
// their relocations applied, sections laid out one after another for the
// time of a lookup, and the tables against llvm-dwarfdump.
//
// The PowerPC vectors get their relocation kinds from the PowerPC ports;
// here test copies of the FreeBSD vectors carry the two data kinds that
// clang puts in debug sections (ADDR32 and ADDR64) and the generic
// relocated-contents operation.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "dwarf_test_util.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/elf/elf_records.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/reloc.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"

namespace {

const reloc_howto_type addr64_howto = kam_howto(38, 8, 64, 0, 0, complain_ignore, false, false,
                                               false, 0, ~uint64_t{0}, "R_PPC64_ADDR64");
const reloc_howto_type addr32_howto = kam_howto(1, 4, 32, 0, 0, complain_ignore, false, false,
                                               false, 0, 0xffffffffu, "R_PPC_ADDR32");
const reloc_howto_type none_howto = kam_howto(0, 0, 0, 0, 0, complain_ignore, false, false,
                                             false, 0, 0, "R_PPC_NONE");

const reloc_howto_type* howto_of(uint64_t type) {
  if (type == 38) return &addr64_howto;
  if (type == 1) return &addr32_howto;
  return &none_howto;
}

bool howto64(kam*, arelent* r, Elf_Internal_Rela* rela) {
  r->howto = howto_of(rela->r_info & 0xffffffffu);
  return true;
}
bool howto32(kam*, arelent* r, Elf_Internal_Rela* rela) {
  r->howto = howto_of(rela->r_info & 0xffu);
  return true;
}

struct test_vectors {
  elf_backend_data be64, be32;
  kam_format_vector v64, v64le, v32;
  test_vectors() {
    be64 = *elf_backend_of_vector(&powerpc_elf64_fbsd_vec);
    be64.howto_from_rela = howto64;
    be32 = *elf_backend_of_vector(&powerpc_elf32_fbsd_vec);
    be32.howto_from_rela = howto32;
    v64 = powerpc_elf64_fbsd_vec;
    v64le = powerpc_elf64_le_fbsd_vec;
    v32 = powerpc_elf32_fbsd_vec;
    for (kam_format_vector* v : {&v64, &v64le, &v32}) {
      v->opposite_endian_twin = nullptr;
    }
    v64.format_private_data = &be64;
    v64le.format_private_data = &be64;
    v32.format_private_data = &be32;
  }
};

test_vectors& vectors() {
  static test_vectors v;
  return v;
}

class ObjectTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {
 protected:
  void SetUp() override {
    objtest::reset_library();
    test_vectors& v = vectors();
    list_[0] = &v.v64;
    list_[1] = &v.v64le;
    list_[2] = &v.v32;
    _kam_recognize_use_targets_for_tests(list_, 3, &v.v64);
  }
  void TearDown() override { _kam_recognize_use_targets_for_tests(nullptr, 0, nullptr); }
  const kam_format_vector* list_[3];
};

std::string compile(const std::string& triple, const std::string& flag,
                    const std::vector<std::string>& extra = {}) {
  static vktest::scratch_dir dir;
  std::string out = dir.file(triple + flag + std::to_string(extra.size()) + ".o");
  std::vector<std::string> argv = {"clang", "--target=" + triple, "-c", "-fintegrated-as",
                                   "-O1", "-ffreestanding", flag};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {vktest::fixture("dwarf_tables.c"), "-o", out});
  vktest::run_result r = vktest::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

asymbol* find_symbol(kam* abfd, const std::string& name) {
  for (asymbol** p = abfd->out_symbols; p != nullptr && *p != nullptr; ++p)
    if (name == (*p)->name) return *p;
  return nullptr;
}

TEST_P(ObjectTest, RelocatedTablesMatchDwarfdump) {
  const std::string path = compile(GetParam().first, GetParam().second);
  dwtest::opened_object obj(path);
  ASSERT_NE(obj.abfd, nullptr);
  objtest::reporter_capture capture;
  ASSERT_TRUE(obj.load(true, true));
  asection* text = kam_find_section(obj.abfd, ".text");
  ASSERT_NE(text, nullptr);
  int failed = -1;
  dwtest::unit_tables ours = dwtest::read_all_tables(obj.stash(), &failed);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(capture.text, "");
  // .text is the first section laid out: at 0, where llvm-dwarfdump
  // reads it too.
  EXPECT_EQ(text->vma, 0u);
  dwtest::unit_tables theirs = dwtest::dwarfdump_tables(path);
  EXPECT_EQ(ours.functions, theirs.functions);
  EXPECT_EQ(ours.unit_ranges, theirs.unit_ranges);

  // Data lies in sections laid out after the code: every variable with a
  // fixed address names its symbol's place in that layout.
  ASSERT_EQ(ours.variables.size(), theirs.variables.size());
  int fixed = 0;
  for (size_t i = 0; i < ours.variables.size(); ++i) {
    EXPECT_EQ(ours.variables[i].name, theirs.variables[i].name);
    if (theirs.variables[i].address == 0 && ours.variables[i].address == 0) continue;
    ++fixed;
    asymbol* sym = find_symbol(obj.abfd, ours.variables[i].name);
    if (sym == nullptr) continue;  // a function-local static has a private name
    EXPECT_EQ(ours.variables[i].address, sym->value + sym->section->vma)
        << ours.variables[i].name;
    EXPECT_NE(sym->section, text);
  }
  if (std::string(GetParam().second) != "-gdwarf-5") {
    EXPECT_GT(fixed, 3);
  }

  // The lookup's end gives every section its own address back.
  dwarf2_restore_section_addresses(obj.stash());
  for (asection* s = obj.abfd->sections; s != nullptr; s = s->next) EXPECT_EQ(s->vma, 0u);
}

// A compilation directory the source path does not lie under: a DWARF 5
// line table then lists file 0 alone (the line program's file register
// still starts at 1), and the tables read without a message.
TEST_P(ObjectTest, SourceOutsideTheCompilationDirectory) {
  const std::string path =
      compile(GetParam().first, GetParam().second, {"-fdebug-compilation-dir=/elsewhere"});
  dwtest::opened_object obj(path);
  ASSERT_NE(obj.abfd, nullptr);
  objtest::reporter_capture capture;
  ASSERT_TRUE(obj.load(true, true));
  int failed = -1;
  dwtest::unit_tables ours = dwtest::read_all_tables(obj.stash(), &failed);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(capture.text, "");
  EXPECT_EQ(ours.functions, dwtest::dwarfdump_tables(path).functions);
}

// One section per function: the code sections follow one another, each at
// its alignment, and every function starts where its section was put.
TEST_P(ObjectTest, FunctionSectionsAreLaidOutInTurn) {
  const std::string path = compile(GetParam().first, GetParam().second, {"-ffunction-sections"});
  dwtest::opened_object obj(path);
  ASSERT_NE(obj.abfd, nullptr);
  objtest::reporter_capture capture;
  ASSERT_TRUE(obj.load(true, true));
  dwtest::unit_tables ours = dwtest::read_all_tables(obj.stash());
  EXPECT_EQ(capture.text, "");
  uint64_t end = 0;
  int placed = 0;
  for (asection* s = obj.abfd->sections; s != nullptr; s = s->next) {
    if (!(s->flags & KAM_SEC_ALLOC)) continue;
    const uint64_t align = uint64_t{1} << s->alignment_power;
    EXPECT_EQ(s->vma, (end + align - 1) & ~(align - 1)) << s->name;
    end = s->vma + s->size;
    if (strncmp(s->name, ".text.", 6) != 0) continue;
    for (auto& f : ours.functions)
      if (f.tag == 0x2e && f.name == s->name + 6 && !f.ranges.empty()) {
        ASSERT_EQ(f.ranges.size(), 1u) << f.name;
        EXPECT_EQ(f.ranges[0].first, s->vma) << f.name;
        EXPECT_EQ(f.ranges[0].second, s->vma + s->size) << f.name;
        ++placed;
      }
  }
  EXPECT_EQ(placed, 4);
  // A second load of the unchanged object reuses the stash and its layout.
  kam_byte* info = obj.stash()->main_file.info_bytes;
  dwarf2_restore_section_addresses(obj.stash());
  ASSERT_TRUE(obj.load(true, true));
  EXPECT_EQ(obj.stash()->main_file.info_bytes, info);
  dwarf2_restore_section_addresses(obj.stash());
}

INSTANTIATE_TEST_SUITE_P(
    Triples, ObjectTest,
    ::testing::Values(std::pair{"powerpc64-unknown-freebsd15.1", "-g"},
                      std::pair{"powerpc64-unknown-freebsd15.1", "-gdwarf-4"},
                      std::pair{"powerpc64-unknown-freebsd15.1", "-gdwarf-5"},
                      std::pair{"powerpc64le-unknown-freebsd15.1", "-g"},
                      std::pair{"powerpc64le-unknown-freebsd15.1", "-gdwarf-4"},
                      std::pair{"powerpc64le-unknown-freebsd15.1", "-gdwarf-5"},
                      std::pair{"powerpc-unknown-freebsd15.1", "-g"},
                      std::pair{"powerpc-unknown-freebsd15.1", "-gdwarf-4"},
                      std::pair{"powerpc-unknown-freebsd15.1", "-gdwarf-5"}),
    [](const auto& info) {
      std::string n = std::string(info.param.first).substr(0, std::string(info.param.first).find('-')) +
                      info.param.second;
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

}  // namespace
