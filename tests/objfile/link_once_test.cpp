// Once-only sections: the first copy stays in the link, every later copy is
// dropped, with the message its duplicate policy asks for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link_testvec.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/kam.h"
#include "objfile/section.h"

namespace {

constexpr flagword kOnce = KAM_SEC_LINK_ONCE | KAM_SEC_ALLOC | KAM_SEC_HAS_CONTENTS;
// No policy bits at all: or-ed into kOnce, it leaves a section whose later copies are dropped
// without a word.
constexpr flagword kDiscard = 0;
constexpr flagword kOneOnly = KAM_SEC_LINK_DUPLICATES_0;
constexpr flagword kSameSize = KAM_SEC_LINK_DUPLICATES_1;
constexpr flagword kSameContents = KAM_SEC_LINK_DUPLICATES;

// "first" is also used for the third file, so each case covers a later copy that may differ and
// one that equals the kept section.
struct once_case {
  const char* label;
  flagword policy;
  std::vector<uint8_t> first, second;
  const char* message;  // NULL: silent
};

// The duplicate table is shared by all calls and belongs to no file or link, so each test sets it
// up and frees it again.
class LinkOnce : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(_kam_duplicate_table_init()); }
  void TearDown() override {
    // Freed before the files are closed, as its entries refer to sections those files own.
    _kam_duplicate_table_free();
    for (kam* f : files) kam_close_after_done(f);
  }
  // The fixture keeps the handle and closes it in TearDown, so tests must not close it themselves.
  kam* file(const char* name) {
    files.push_back(linktest::new_memory_object(name));
    return files.back();
  }
  std::vector<kam*> files;
  linktest::link_fixture fx;
};

TEST_F(LinkOnce, EachPolicyKeepsTheFirstCopy) {
  const once_case cases[] = {
      {"discard", kDiscard, {1, 2}, {3, 4, 5}, nullptr},
      {"one only", kOneOnly, {1, 2}, {1, 2}, "f2.o: ignoring duplicate section `.once'\n"},
      {"same size, other size", kSameSize, {1, 2}, {1, 2, 3},
       "f2.o: duplicate section `.once' has different size\n"},
      {"same size, other bytes", kSameSize, {1, 2}, {9, 9}, nullptr},
      {"same contents, equal", kSameContents, {1, 2, 3}, {1, 2, 3}, nullptr},
      {"same contents, one byte differs", kSameContents, {1, 2, 3}, {1, 2, 4},
       "f2.o: duplicate section `.once' has different contents\n"},
      {"same contents, other size", kSameContents, {1, 2, 3}, {1, 2},
       "f2.o: duplicate section `.once' has different size\n"},
  };
  for (const auto& c : cases) {
    // Starts each case with an empty table. Otherwise ".once" from the previous case would count
    // as the first copy and f1's section would be dropped.
    ASSERT_TRUE(_kam_duplicate_table_init());
    fx.rec.clear();
    kam* f1 = file("f1.o");
    kam* f2 = file("f2.o");
    kam* f3 = file("f3.o");
    asection* a = linktest::add_section(f1, ".once", kOnce | c.policy, c.first);
    asection* b = linktest::add_section(f2, ".once", kOnce | c.policy, c.second);
    asection* d = linktest::add_section(f3, ".once", kOnce | c.policy, c.first);
    // False means the section stays in the link, true that it was dropped.
    EXPECT_FALSE(_kam_generic_dedupe_linked_section(f1, a, &fx.info)) << c.label;
    EXPECT_TRUE(_kam_generic_dedupe_linked_section(f2, b, &fx.info)) << c.label;
    EXPECT_TRUE(_kam_generic_dedupe_linked_section(f3, d, &fx.info)) << c.label;
    EXPECT_EQ(a->output_section, nullptr) << c.label;
    // A dropped section is sent to the absolute section, while the kept one still has no output
    // section at this stage.
    EXPECT_EQ(b->output_section, kam_abs_section()) << c.label;
    EXPECT_EQ(kam_section_rare_of(b).kept_section, a) << c.label;
    // The third copy refers to the first one too, not to the dropped second.
    EXPECT_EQ(kam_section_rare_of(d).kept_section, a) << c.label;
    std::vector<std::string> expected;
    if (c.message) expected.push_back(std::string("msg:") + c.message);
    // The third copy equals the first: only the one-only policy speaks.
    if (c.policy == kOneOnly) expected.push_back("msg:f3.o: ignoring duplicate section `.once'\n");
    // Size is judged before content: {1, 2, 3} against {1, 2} reports a different size, and {1, 2,
    // 3} against {1, 2, 4} different contents.
    EXPECT_EQ(fx.rec.log, expected) << c.label;
  }
}

// The groups carry the link-once flag but are passed over because of the group flag; the ".p"
// sections lack the link-once flag altogether.
TEST_F(LinkOnce, GroupsAndOtherSectionsTakeNoPart) {
  kam* f1 = file("f1.o");
  kam* f2 = file("f2.o");
  asection* g1 = linktest::add_section(f1, ".g", kOnce | KAM_SEC_GROUP, {1});
  asection* g2 = linktest::add_section(f2, ".g", kOnce | KAM_SEC_GROUP, {1});
  asection* p1 = linktest::add_section(f1, ".p", KAM_SEC_ALLOC, {1});
  asection* p2 = linktest::add_section(f2, ".p", KAM_SEC_ALLOC, {1});
  EXPECT_FALSE(_kam_generic_dedupe_linked_section(f1, g1, &fx.info));
  EXPECT_FALSE(_kam_generic_dedupe_linked_section(f2, g2, &fx.info));
  EXPECT_FALSE(_kam_generic_dedupe_linked_section(f1, p1, &fx.info));
  EXPECT_FALSE(_kam_generic_dedupe_linked_section(f2, p2, &fx.info));
  int names = 0;
  // The comma expression counts the entry and then returns true so that the walk goes on.
  _kam_duplicate_table_traverse([](kam_hash_entry*, void* n) { return ++*static_cast<int*>(n), true; },
                                &names);
  // Zero shows that the sections were not even recorded, rather than recorded and kept.
  EXPECT_EQ(names, 0);
}

TEST_F(LinkOnce, CompiledCopyReplacesThePluginPlaceholder) {
  kam* ir = file("ir.o");
  ir->file_flags |= KAM_FILE_PLUGIN_DUMMY;
  kam* lto = file("lto.o");
  lto->plugin_made = 1;
  kam* late = file("late.o");
  asection* a = linktest::add_section(ir, ".once", kOnce | kSameContents, {1, 2});
  asection* b = linktest::add_section(lto, ".once", kOnce | kDiscard, {7, 7, 7});
  asection* c = linktest::add_section(late, ".once", kOnce | kSameContents, {7, 7, 7});
  EXPECT_FALSE(_kam_generic_dedupe_linked_section(ir, a, &fx.info));
  // Not dropped although ".once" is already taken: the earlier holder comes from a plugin dummy
  // and this file was made by the plugin, so this section becomes the kept copy.
  EXPECT_FALSE(_kam_generic_dedupe_linked_section(lto, b, &fx.info));
  EXPECT_TRUE(_kam_generic_dedupe_linked_section(late, c, &fx.info));
  EXPECT_EQ(kam_section_rare_of(c).kept_section, b);
  // Silence proves what the late copy was compared with: {7, 7, 7} equals the compiled section,
  // whereas against the placeholder's {1, 2} the size would have been reported.
  EXPECT_TRUE(fx.rec.log.empty());
}

TEST_F(LinkOnce, LookupWithoutSetUpMakesTheTable) {
  // Undoes the SetUp call, so the next use has to create the table by itself. TearDown then frees
  // that new one.
  _kam_duplicate_table_free();
  kam* f1 = file("f1.o");
  asection* a = linktest::add_section(f1, ".once", kOnce, {1});
  EXPECT_FALSE(_kam_generic_dedupe_linked_section(f1, a, &fx.info));
  EXPECT_NE(_kam_duplicate_table_lookup(".once")->kept, nullptr);
}

}  // namespace
