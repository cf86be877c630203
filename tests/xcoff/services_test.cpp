// COFF services of a generic COFF link, called through the library on
// clang-made XCOFF objects: the local-label test, the headers size, storage
// classes, and the once-only section check (the XCOFF vectors' rule for
// sections met again).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/xcoff/xcoff.h"
#include "xcoff/xcoff_test_util.h"

namespace {

std::string make_object(const vktest::scratch_dir& dir) {
  const std::string src = dir.file("s.c");
  const std::string out = dir.file("s.o");
  vktest::write_file(src, "int counter = 3;\nint bump(void) { return ++counter; }\n");
  auto r = vktest::run({"clang", "--target=powerpc-ibm-aix", "-fintegrated-as", "-c", src, "-o", out});
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

TEST(CoffServices, LocalLabelsAndHeadersSize) {
  vktest::scratch_dir dir;
  xtest::opened o(make_object(dir));
  ASSERT_NE(o.abfd, nullptr);
  EXPECT_TRUE(coff_local_label_test(o.abfd, ".L1"));
  EXPECT_FALSE(coff_local_label_test(o.abfd, ".bump"));
  EXPECT_FALSE(coff_local_label_test(o.abfd, "L1"));
  // The XCOFF vectors keep their own answer: no name is a local label.
  EXPECT_FALSE(o.abfd->target->is_local_label(o.abfd, ".L1"));
  const int sections = static_cast<int>(o.abfd->section_count);
  ASSERT_GT(sections, 0);
  // 20-byte file header, 72-byte optional header, 40-byte section headers;
  // a relocatable output has no optional header.
  EXPECT_EQ(coff_headers_size(o.abfd, nullptr), 20 + 72 + 40 * sections);
  kam_link_info info{};
  info.output_kind = kam_output_relocatable;
  EXPECT_EQ(coff_headers_size(o.abfd, &info), 20 + 40 * sections);
}

TEST(CoffServices, StorageClassOfReadAndNewSymbols) {
  vktest::scratch_dir dir;
  xtest::opened o(make_object(dir));
  ASSERT_NE(o.abfd, nullptr);
  std::vector<asymbol*> syms = xtest::read_symbols(o.abfd);
  asymbol* counter = nullptr;
  for (asymbol* s : syms)
    if (std::string(s->name) == "counter") counter = s;
  ASSERT_NE(counter, nullptr);
  ASSERT_TRUE(coff_assign_storage_class(o.abfd, counter, C_WEAKEXT));
  EXPECT_EQ(coff_symbol_of(counter)->native->u.syment.sclass, C_WEAKEXT);

  // A symbol made afresh gets a native entry: an undefined one has
  // section number 0 and keeps its value.
  asymbol* fresh = o.abfd->target->new_symbol(o.abfd);
  ASSERT_NE(fresh, nullptr);
  fresh->name = "fresh";
  fresh->section = kam_und_section();
  fresh->value = 0;
  ASSERT_TRUE(coff_assign_storage_class(o.abfd, fresh, C_EXT));
  const coff_symbol* cs = coff_symbol_of(fresh);
  ASSERT_NE(cs->native, nullptr);
  EXPECT_EQ(cs->native->u.syment.sclass, C_EXT);
  EXPECT_EQ(cs->native->u.syment.scnum, 0);

  // Not a COFF symbol: refused.
  asymbol other{};
  kam_set_error(KAM_E_OK);
  EXPECT_FALSE(coff_assign_storage_class(o.abfd, &other, C_EXT));
  EXPECT_EQ(kam_current_error(), KAM_E_BAD_OPERATION);
}

TEST(CoffServices, OnceOnlySectionsSeenTwice) {
  vktest::scratch_dir dir;
  const std::string path = make_object(dir);
  xtest::opened a(path), b(path);
  ASSERT_NE(a.abfd, nullptr);
  ASSERT_NE(b.abfd, nullptr);
  asection* sa = xtest::section_named(a.abfd, ".data");
  asection* sb = xtest::section_named(b.abfd, ".data");
  ASSERT_NE(sa, nullptr);
  ASSERT_NE(sb, nullptr);
  kam_link_callback_table callbacks{};
  kam_link_info info{};
  info.callbacks = &callbacks;
  const auto seen_before = coff_section_seen_before;
  // Ordinary sections are never duplicates.
  EXPECT_FALSE(seen_before(a.abfd, sa, &info));
  EXPECT_FALSE(seen_before(b.abfd, sb, &info));
  // Once-only ones: the first is kept, the second of the same name goes.
  sa->flags |= KAM_SEC_LINK_ONCE;
  sb->flags |= KAM_SEC_LINK_ONCE;
  EXPECT_FALSE(seen_before(a.abfd, sa, &info));
  EXPECT_TRUE(seen_before(b.abfd, sb, &info));
  _kam_duplicate_table_free();
}

}  // namespace
