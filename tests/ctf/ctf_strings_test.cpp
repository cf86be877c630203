// String tables: resolving internal, external and provisional offsets,
// interning, and writing the final string section.

#include <gtest/gtest.h>

#include <cstring>

#include "ctf_test_util.h"

namespace {

using ctftest::bytes;

class CtfStrings : public ::testing::Test {
 protected:
  void SetUp() override { ctf_reset_for_tests(); }
  void TearDown() override {
    ctf_dict_close(fp_);
    ctf_reset_for_tests();
  }
  // A dictionary whose string section holds "int" (and, with EMPTY, none).
  void open(bool empty) {
    ctftest::dict_builder b;
    if (empty)
      b.strings.clear();
    else
      int_off_ = b.str("int");
    image_ = b.build();
    fp_ = ctftest::open_bytes(image_, nullptr);
    ASSERT_NE(fp_, nullptr);
  }
  bytes image_;
  ctf_dict* fp_ = nullptr;
  uint32_t int_off_ = 0;
};

TEST_F(CtfStrings, Resolving) {
  open(false);
  EXPECT_STREQ(ctf_string(fp_, 0), "");
  EXPECT_STREQ(ctf_string(fp_, int_off_), "int");
  EXPECT_STREQ(ctf_string(fp_, 4000), "(?)");
  // An external name without an external table.
  EXPECT_EQ(ctf_string_raw(fp_, 0x80000005), nullptr);
  EXPECT_STREQ(ctf_string(fp_, 0x80000005), "(?)");
  EXPECT_EQ(ctf_string_strict(fp_, 0x80000005), nullptr);
  EXPECT_EQ(ctf_last_error(fp_), ECTF_STRTAB);
  EXPECT_EQ(ctf_string_strict(fp_, 4000), nullptr);
  EXPECT_EQ(ctf_last_error(fp_), ECTF_BADNAME);
}

TEST_F(CtfStrings, ExternalOffsetsUseTheExternalTable) {
  // Offset 5 of the external table, not of the dictionary's own strings.
  ctftest::dict_builder b;
  b.str("local");
  b.str("intern");
  bytes d = b.build();
  const char ext[] = "\0abcd\0fifth";
  unsigned char syms[24] = {};
  ctf_section ctf = {".ctf", d.data(), d.size(), 1};
  ctf_section sym = {".symtab", syms, sizeof syms, 24};
  ctf_section str = {".strtab", ext, sizeof ext, 0};
  int err = 0;
  fp_ = ctf_bufopen(&ctf, &sym, &str, &err);
  ASSERT_NE(fp_, nullptr) << ctf_error_text(err);
  EXPECT_STREQ(ctf_string(fp_, 0x80000006), "fifth");
  EXPECT_STREQ(ctf_string(fp_, 8), "ntern");
  EXPECT_EQ(ctf_string_strict(fp_, 0x80000000 | 200), nullptr);
  EXPECT_EQ(ctf_last_error(fp_), ECTF_BADNAME);
}

TEST_F(CtfStrings, StringSectionWithoutSymbols) {
  ctftest::dict_builder b;
  bytes d = b.build();
  const char ext[] = "\0outside\0unterminated";  // the last string has no NUL in the table
  ctf_section ctf = {".ctf", d.data(), d.size(), 1};
  ctf_section str = {".strtab", ext, sizeof ext - 1, 0};
  int err = 0;
  fp_ = ctf_bufopen(&ctf, nullptr, &str, &err);
  ASSERT_NE(fp_, nullptr) << ctf_error_text(err);
  EXPECT_STREQ(ctf_string(fp_, 0x80000001), "outside");
  EXPECT_STREQ(ctf_string(fp_, 0x8000000a), "(?)");
}

TEST_F(CtfStrings, InterningAStaticStringReusesItsOffset) {
  open(false);
  uint32_t field = 0xdead;
  EXPECT_EQ(ctf_str_intern_ref(fp_, "int", &field), int_off_);
  EXPECT_EQ(field, int_off_);  // stored at once: nothing to patch later
  const ctf_strtab_view* v = ctf_str_write_strtab(fp_);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v->cts_strs, v->cts_len), std::string("\0int\0", 5));
}

TEST_F(CtfStrings, NewStringsAreWrittenSortedAndPatched) {
  open(true);
  uint32_t fb = 0, fa = 0, fb2 = 0;
  uint32_t pb = ctf_str_intern_ref(fp_, "b", &fb);
  uint32_t pa = ctf_str_intern_movable(fp_, "a", &fa);
  EXPECT_EQ(pb, 1u);  // provisional offsets from 1 in an empty table
  EXPECT_EQ(pa, 3u);
  EXPECT_STREQ(ctf_string(fp_, pb), "b");
  EXPECT_EQ(ctf_str_intern_ref(fp_, "b", &fb2), pb);
  EXPECT_NE(ctf_str_intern(fp_, "unreferenced"), 0u);
  ASSERT_EQ(ctf_str_intern_external(fp_, "ext", 9), 1);
  uint32_t fext = 0;
  ctf_str_intern_ref(fp_, "ext", &fext);

  const ctf_strtab_view* v = ctf_str_write_strtab(fp_);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v->cts_strs, v->cts_len), std::string("\0a\0b\0", 5));
  EXPECT_EQ(fa, 1u);
  EXPECT_EQ(fb, 3u);
  EXPECT_EQ(fb2, 3u);
  EXPECT_EQ(fext, 0x80000009u);  // not written: it names the external table
  EXPECT_STREQ(ctf_string(fp_, 0x80000009), "ext");
  // After the write the strings have their final offsets.
  uint32_t again = 0;
  EXPECT_EQ(ctf_str_intern_ref(fp_, "a", &again), 1u);
  EXPECT_EQ(again, 1u);
  EXPECT_EQ(ctf_str_intern(fp_, "b"), 3u);
}

TEST_F(CtfStrings, MovedAndDroppedReferences) {
  open(true);
  uint32_t block[4] = {};
  ctf_str_intern_movable(fp_, "moved", &block[1]);
  ctf_str_intern_ref(fp_, "dropped", &block[2]);
  uint32_t bigger[8] = {};
  memcpy(bigger, block, sizeof block);
  ctf_str_move_refs(fp_, block, sizeof block, bigger);
  ctf_str_drop_ref(fp_, "dropped", &block[2]);
  ASSERT_NE(ctf_str_write_strtab(fp_), nullptr);
  EXPECT_STREQ(ctf_string(fp_, bigger[1]), "moved");
  EXPECT_EQ(block[1], 0u);  // the old place is no longer patched
  const ctf_strtab_view* v = &fp_->ctf_strtab_internal;
  EXPECT_EQ(std::string(v->cts_strs, v->cts_len), std::string("\0moved\0", 7));
}

}  // namespace
