// The four PowerPC64 vectors: recognising clang objects of both byte orders
// and both ABIs, the PowerPC64 file and section records they build, and
// relocations (object and dynamic) read with their real kinds, compared
// with what llvm-readelf lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/objtest.h"
#include "common/testutil.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"
#include "ppc64/ppc64_test_util.h"
#include "objfile/elf/elf_backend.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_object.h"
#include "objfile/ppc64/ppc64_relocs.h"

namespace {

using ppc64test::opened;

// One row of the Ppc64Vectors suite: triple and flags go to clang, while little and e_flags are
// what the opened object must show. The name ends up in the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct abi_case {
  const char* name;
  const char* triple;
  std::vector<std::string> flags;
  bool little;
  // The ABI version clang records in the ELF header: 2 for ELFv2, 0 in the ELFv1 row. The tests
  // also take 0 to mean that an .opd section is expected.
  uint64_t e_flags;
};

// The big-endian triple gives ELFv2 by itself; only the ELFv1 row needs a flag to choose its ABI.
const abi_case kAbis[] = {
    {"big_elfv2", "powerpc64-unknown-freebsd15.1", {}, false, 2},
    {"little_elfv2", "powerpc64le-unknown-freebsd15.1", {}, true, 2},
    {"big_elfv1", "powerpc64-unknown-freebsd15.1", {"-mabi=elfv1"}, false, 0},
};

// For the tests that do not vary with the ABI and so run once, not once per row of kAbis.
class Ppc64VectorFaults : public ::testing::Test {
 protected:
  void SetUp() override { objtest::reset_library(); }
  void TearDown() override { objtest::reset_library(); }
};

class Ppc64Vectors : public ::testing::TestWithParam<abi_case> {
 protected:
  void SetUp() override { objtest::reset_library(); }
  void TearDown() override { objtest::reset_library(); }
};

TEST_P(Ppc64Vectors, RecogniseClangObjectsWithTheirRecords) {
  const abi_case& c = GetParam();
  vktest::scratch_dir dir;
  const std::string obj = dir.file("relocs.o");
  ASSERT_TRUE(ppc64test::compile(c.triple, vktest::read_file(vktest::fixture("ppc64/relocs.c")),
                                 obj, c.flags));
  {
    // The default search settles on a PowerPC64 vector of the right order.
    opened f(obj);
    ASSERT_TRUE(f.recognised) << kam_error_text(kam_current_error());
    // The generic vector of the same byte order accepts these objects too, as the loop below
    // shows, so this checks that the search prefers the FreeBSD one.
    EXPECT_STREQ(f.abfd->target->name,
                 c.little ? "elf64-powerpcle-freebsd" : "elf64-powerpc-freebsd");
  }
  // Naming the vector skips the search. Both vectors of the object's byte order must accept it and
  // the other two refuse it: for little_elfv2, powerpc_elf64_le_vec and powerpc_elf64_le_fbsd_vec
  // accept.
  for (const kam_format_vector* vec : {&powerpc_elf64_vec, &powerpc_elf64_le_vec,
                                       &powerpc_elf64_fbsd_vec, &powerpc_elf64_le_fbsd_vec}) {
    SCOPED_TRACE(vec->name);
    const bool target_little = vec->data_endian == KAM_ENDIAN_LITTLE;
    opened f(obj, vec);
    // A refused object still has to leave a handle, with recognised false.
    ASSERT_NE(f.abfd, nullptr);
    EXPECT_EQ(f.recognised, target_little == c.little);
    if (!f.recognised) continue;
    ASSERT_TRUE(ppc64_is_elf_file(f.abfd));
    ppc64_object_data* od = ppc64_object_of(f.abfd);
    ASSERT_NE(od, nullptr);
    EXPECT_EQ(od->elf.ehdr.e_flags, c.e_flags);
    EXPECT_EQ(od->got, nullptr);
    EXPECT_EQ(od->has_small_toc_reloc, 0u);
    // Every section carries the PowerPC64 section record, zero-filled.
    int sections = 0;
    for (asection* s = f.abfd->sections; s != nullptr; s = s->next, ++sections) {
      ppc64_section_data* sd = ppc64_section_of(s);
      ASSERT_NE(sd, nullptr) << s->name;
      EXPECT_EQ(ppc64_sec_kind_of(sd), PPC64_SEC_NORMAL);
      EXPECT_EQ(sd->elf.use_rela, 1u);
      EXPECT_EQ(sd->elf.this_hdr.kam_section, s);
      // The .opd/.toc/stub state is made only when first stored.
      EXPECT_EQ(elf_section_extra_of(&sd->elf).tdata, nullptr);
      EXPECT_EQ(ppc64_section_state_of(sd).u.opd.opd_adjust, nullptr);
      // So is the section's symbol and the record of its rare fields.
      EXPECT_EQ(sd->elf.rare_fields, 0u);
      EXPECT_EQ(s->rare, nullptr);
      // This has to come before the kam_section_symbol call below, which makes the symbol.
      EXPECT_EQ(kam_section_symbol_if_made(s), nullptr);
      asymbol* sym = kam_section_symbol(s);
      ASSERT_NE(sym, nullptr);
      EXPECT_EQ(sym->section, s);
      EXPECT_EQ(sym->flags, static_cast<flagword>(KAM_SYM_SECTION_SYM));
      EXPECT_STREQ(sym->name, s->name);
      EXPECT_EQ(sym->owner, f.abfd);
      // Asking again returns the symbol already made, not a second one.
      EXPECT_EQ(kam_section_symbol(s), sym);
      EXPECT_EQ(&sd->elf, elf_section_of(s));
    }
    // Keeps the loop's checks from passing on an empty or nearly empty section list.
    EXPECT_GT(sections, 3);
    // Function descriptors live in .opd, which ELFv1 has and ELFv2 does not.
    EXPECT_EQ(kam_find_section(f.abfd, ".opd") != nullptr, c.e_flags == 0);
  }
}

// Object relocations, section by section, equal llvm-readelf's listing.
TEST_P(Ppc64Vectors, ObjectRelocationsMatchReadelf) {
  const abi_case& c = GetParam();
  vktest::scratch_dir dir;
  const std::string src = vktest::read_file(vktest::fixture("ppc64/relocs.c"));
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"-O1"}, std::vector<std::string>{"-O2", "-fPIC"}}) {
    std::vector<std::string> flags = c.flags;
    // The row's own flags stay in front, so big_elfv1 compiles with -mabi=elfv1 -O2 -fPIC on the
    // second pass.
    flags.insert(flags.end(), extra.begin(), extra.end());
    const std::string obj = dir.file("r.o");
    ASSERT_TRUE(ppc64test::compile(c.triple, src, obj, flags));
    opened f(obj);
    ASSERT_TRUE(f.recognised);
    auto ours = ppc64test::library_relocs(f.abfd, false);
    auto theirs = ppc64test::readelf_relocs(obj, false);
    // Two empty listings would compare equal, so the reference must list something.
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ours, theirs);
  }
  // Every kind llvm-mc emits, in a single object.
  const std::string obj = dir.file("kinds.o");
  // Only the byte order picks the triple and the row's flags are not passed, so both big-endian
  // rows assemble the same input here.
  ASSERT_TRUE(ppc64test::assemble(c.little ? "powerpc64le-unknown-freebsd15.1"
                                           : "powerpc64-unknown-freebsd15.1",
                                  vktest::read_file(vktest::fixture("ppc64/reloc_kinds.s")), obj));
  opened f(obj);
  ASSERT_TRUE(f.recognised);
  auto ours = ppc64test::library_relocs(f.abfd, false);
  auto theirs = ppc64test::readelf_relocs(obj, false);
  // Indexing the map adds an empty list when the section is absent, which then fails this size
  // check.
  EXPECT_GE(theirs[".rela.text"].size(), 50u);
  EXPECT_EQ(ours, theirs);
}

// Dynamic relocations of an ld.lld shared library equal llvm-readelf's.
TEST_P(Ppc64Vectors, SharedLibraryDynamicRelocationsMatchReadelf) {
  const abi_case& c = GetParam();
  if (!vktest::have_program("ld.lld")) GTEST_SKIP();
  vktest::scratch_dir dir;
  std::vector<std::string> flags = c.flags;
  flags.insert(flags.end(), {"-O1", "-fPIC"});
  const std::string obj = dir.file("lib.o");
  ASSERT_TRUE(ppc64test::compile(c.triple, vktest::read_file(vktest::fixture("ppc64/lib.c")), obj,
                                 flags));
  const std::string lib = dir.file("lib.so");
  // Nothing but this one object is linked, so -z undefs lets symbols it does not define stay
  // undefined.
  vktest::run_result r = vktest::run({"ld.lld", "-shared", "-z", "undefs", obj, "-o", lib});
  ASSERT_EQ(r.status, 0) << r.err;
  opened f(lib);
  ASSERT_TRUE(f.recognised);
  auto ours = ppc64test::library_relocs(f.abfd, true);
  auto theirs = ppc64test::readelf_relocs(lib, true);
  // All dynamic relocations are gathered under the one key "dynamic", whatever section they come
  // from.
  ASSERT_GE(theirs["dynamic"].size(), 6u);
  EXPECT_EQ(ours, theirs);
}

// The four PowerPC64 vectors carry the port's slots and records; the other
// ELF vectors do not.
TEST_F(Ppc64VectorFaults, SlotsOfTheVectors) {
  for (const kam_format_vector* v : {&powerpc_elf64_vec, &powerpc_elf64_le_vec,
                                     &powerpc_elf64_fbsd_vec, &powerpc_elf64_le_fbsd_vec}) {
    SCOPED_TRACE(v->name);
    EXPECT_EQ(v->howto_for_code, ppc64_elf_howto_by_code);
    EXPECT_EQ(v->howto_for_name, ppc64_elf_howto_by_name);
    EXPECT_EQ(v->begin_format[kam_kind_object], ppc64_elf_new_object_data);
    EXPECT_EQ(v->on_section_created, ppc64_elf_section_data_init);
    EXPECT_EQ(v->combine_private_file_data, ppc64_elf_merge_object_flags);
    EXPECT_EQ(v->new_link_table, ppc64_elf_make_link_table);
    const elf_backend_data* bed = elf_backend_of_vector(v);
    EXPECT_EQ(bed->howto_from_rela, ppc64_elf_howto_for_rela);
    EXPECT_EQ(bed->object_check, ppc64_elf_object_check);
    // 9 is ELFOSABI_FREEBSD and 0 is ELFOSABI_NONE: elf64-powerpc-freebsd must give 9, a name
    // without "freebsd" 0.
    EXPECT_EQ(bed->os_abi, std::string(v->name).find("freebsd") != std::string::npos ? 9 : 0);
    // The whole word is compared, so a backend flag added or dropped on any of the four vectors
    // shows up here.
    EXPECT_EQ(bed->flags, 0x003670f8u | ELF_BE_DEFINITION_SETS_ST_OTHER);
    // The vector for the other byte order must belong to this port as well.
    EXPECT_EQ(v->opposite_endian_twin->howto_for_code, ppc64_elf_howto_by_code);
  }
  // The 32-bit PowerPC and the generic 64-bit vectors must not have picked up this port's
  // functions.
  for (const kam_format_vector* v : {&powerpc_elf32_vec, &powerpc_elf32_le_vec, &elf64_big_vec,
                                     &elf64_little_vec}) {
    SCOPED_TRACE(v->name);
    EXPECT_NE(v->howto_for_code, ppc64_elf_howto_by_code);
    EXPECT_NE(v->begin_format[kam_kind_object], ppc64_elf_new_object_data);
  }
}

// A dynamic relocation section claiming more entries than the file holds
// is refused before any room is made for them.
TEST_F(Ppc64VectorFaults, OversizedDynamicRelocationSection) {
  if (!vktest::have_program("ld.lld")) GTEST_SKIP();
  vktest::scratch_dir dir;
  const std::string obj = dir.file("lib.o");
  ASSERT_TRUE(ppc64test::compile("powerpc64-unknown-freebsd15.1",
                                 vktest::read_file(vktest::fixture("ppc64/lib.c")), obj,
                                 {"-O1", "-fPIC"}));
  const std::string lib = dir.file("lib.so");
  ASSERT_EQ(vktest::run({"ld.lld", "-shared", "-z", "undefs", obj, "-o", lib}).status, 0);
  // The edits below change the bytes in memory; they reach a file only when save writes bad.so.
  ppc64test::elf64_edit e(lib);
  // sh_size of .rela.dyn: 2^36 entries.
  const uint64_t shoff = e.read(0x28, 8);
  // In the ELF64 header e_shoff is the 8 bytes at 0x28 and e_shnum the 2 bytes at 0x3c.
  const unsigned shnum = static_cast<unsigned>(e.read(0x3c, 2));
  const uint64_t rela_dyn = e.section_offset(".rela.dyn");
  bool patched = false;
  // Section headers are 64 bytes each. The wanted one is found by its sh_offset (at 0x18) together
  // with its sh_type (at 4), since an empty section can share a file offset with its neighbour.
  for (unsigned i = 0; i < shnum; ++i) {
    const uint64_t h = shoff + 64 * i;
    if (e.read(h + 0x18, 8) == rela_dyn && e.read(h + 4, 4) == 4 /* SHT_RELA */) {
      // sh_size is at 0x20 and an Elf64_Rela entry takes 24 bytes, so the section now claims 24 *
      // 2^36 = 1649267441664 bytes.
      e.write(h + 0x20, 8, uint64_t{24} << 36);
      patched = true;
    }
  }
  // Without this, a missed header would leave the later checks running on an intact library.
  ASSERT_TRUE(patched);
  const std::string bad = dir.file("bad.so");
  e.save(bad);
  opened f(bad);
  // The false size must not stop recognition; it is refused only when the relocations are asked
  // for.
  ASSERT_TRUE(f.recognised);
  // A negative size is the refusal.
  EXPECT_LT(f.abfd->target->dynreloc_space_needed(f.abfd), 0);
  // A caller that reads without asking first gets a refusal, not a
  // giant allocation or a write past its array.
  std::vector<asymbol*> syms(
      static_cast<size_t>(f.abfd->target->dynsym_space_needed(f.abfd)) / sizeof(asymbol*) + 1);
  // The symbols are read first because read_dynamic_relocs takes their array.
  ASSERT_GE(f.abfd->target->read_dynamic_symbols(f.abfd, syms.data()), 0);
  // Four slots stand against 2^36 claimed entries, so a reader that believed the header would run
  // past the end.
  std::vector<arelent*> rel(4);
  // Clears the earlier refusal's error, so that KAM_E_TRUNCATED below must come from this read.
  kam_set_error(KAM_E_OK);
  EXPECT_EQ(f.abfd->target->read_dynamic_relocs(f.abfd, rel.data(), syms.data()), -1);
  EXPECT_EQ(kam_current_error(), KAM_E_TRUNCATED);
}

// Each row's name becomes the test's suffix, as in
// Abis/Ppc64Vectors.ObjectRelocationsMatchReadelf/big_elfv2.
INSTANTIATE_TEST_SUITE_P(Abis, Ppc64Vectors, ::testing::ValuesIn(kAbis),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
