// The address trie: leaves that fill up split into 256-way nodes, ranges
// that cover several parts go into every part, leaves whose ranges cover
// their whole part grow instead, and a unit's touching ranges widen.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "common/testutil.h"
#include "dwarf_asm.h"
#include "dwarf_test_util.h"

namespace {

class TrieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static vktest::scratch_dir dir;
    path_ = dwtest::assemble_object(dir.path(), "pool", "  .text\n  blr\n");
    obj_ = std::make_unique<dwtest::opened_object>(path_);
    ASSERT_NE(obj_->abfd, nullptr);
    root_ = unit_trie_new_leaf(obj_->abfd, TRIE_LEAF_ROOM);
    ASSERT_NE(root_, nullptr);
  }

  void insert(int unit, uint64_t low, uint64_t high) {
    root_ = unit_trie_insert(obj_->abfd, root_, 0, 0, &units_[unit], low, high);
    ASSERT_NE(root_, nullptr);
  }

  // The units whose stored ranges hold ADDRESS.
  std::set<int> units_at(uint64_t address) {
    std::set<int> out;
    trie_leaf* leaf = unit_trie_find(root_, address);
    if (leaf == nullptr) return out;
    for (uint32_t i = 0; i < leaf->count; ++i)
      if (leaf->ranges[i].low <= address && address < leaf->ranges[i].high)
        out.insert(static_cast<int>(leaf->ranges[i].unit - units_));
    return out;
  }

  std::string path_;
  std::unique_ptr<dwtest::opened_object> obj_;
  trie_node* root_ = nullptr;
  comp_unit units_[40] = {};
};

TEST_F(TrieTest, SeventeenthRangeSplitsTheRoot) {
  for (int i = 0; i < 16; ++i) insert(i, uint64_t(i) << 56 | 0x100, uint64_t(i) << 56 | 0x200);
  EXPECT_NE(root_->room, 0u);
  EXPECT_EQ(root_->leaf.count, 16u);
  insert(16, uint64_t(16) << 56 | 0x100, uint64_t(16) << 56 | 0x200);
  ASSERT_EQ(root_->room, 0u);
  for (int i = 0; i <= 16; ++i) {
    EXPECT_EQ(units_at(uint64_t(i) << 56 | 0x150), std::set<int>{i});
    EXPECT_TRUE(units_at(uint64_t(i) << 56 | 0x250).empty());
  }
  EXPECT_EQ(unit_trie_find(root_, uint64_t(200) << 56), nullptr);
}

TEST_F(TrieTest, RangeOverSeveralPartsIsInEachPart) {
  for (int i = 0; i < 17; ++i) insert(i, 0x1000 + i * 0x10, 0x1008 + i * 0x10);
  ASSERT_EQ(root_->room, 0u);
  // From part 0x10 into part 0x13 of the top byte.
  insert(20, uint64_t(0x10) << 56 | 0x5, uint64_t(0x13) << 56 | 0x5);
  for (uint64_t part : {0x10, 0x11, 0x12}) EXPECT_EQ(units_at(part << 56 | 0x77), std::set<int>{20});
  EXPECT_EQ(units_at(uint64_t(0x13) << 56 | 0x4), std::set<int>{20});
  EXPECT_TRUE(units_at(uint64_t(0x13) << 56 | 0x5).empty());
  EXPECT_TRUE(units_at(uint64_t(0x14) << 56).empty());
  EXPECT_EQ(units_at(0x1004), std::set<int>{0});
}

TEST_F(TrieTest, LeafOfWholePartRangesGrows) {
  // Split the root first, then fill part 5 with ranges that each cover all
  // of it: that leaf doubles instead of splitting.
  for (int i = 0; i < 17; ++i) insert(i, 0x1000 + i * 0x10, 0x1008 + i * 0x10);
  ASSERT_EQ(root_->room, 0u);
  const uint64_t start = uint64_t(5) << 56, end = uint64_t(6) << 56;
  for (int i = 0; i < 20; ++i) insert(i + 17 > 39 ? 39 : i + 17, start, end);
  trie_node* part = root_->interior.children[5];
  ASSERT_NE(part, nullptr);
  ASSERT_NE(part->room, 0u);
  EXPECT_EQ(part->room, 32u);
  EXPECT_EQ(units_at(start + 12345).size(), 20u);
}

TEST_F(TrieTest, TouchingRangesOfOneUnitWiden) {
  insert(1, 0x100, 0x200);
  insert(1, 0x200, 0x300);
  insert(1, 0x50, 0x100);
  insert(2, 0x300, 0x400);
  ASSERT_NE(root_->room, 0u);
  ASSERT_EQ(root_->leaf.count, 2u);
  EXPECT_EQ(root_->leaf.ranges[0].low, 0x50u);
  EXPECT_EQ(root_->leaf.ranges[0].high, 0x300u);
}

}  // namespace
