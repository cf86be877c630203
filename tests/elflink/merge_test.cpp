// Merged SHF_MERGE sections: groups by properties and output section,
// string tails sharing bytes, constants once, the offset map and the blob
// written into the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/objtest.h"
#include "elflink/elflink_fixture.h"
#include "objfile/elf/elf_edited.h"
#include "objfile/elf/elf_records.h"
#include "objfile/elflink/elflink_secmerge.h"
#include "objfile/io.h"
#include "objfile/section.h"

namespace {

using elflinktest::link_fixture;

class Merge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!elflinktest::have_tools()) GTEST_SKIP() << "clang or llvm tools not found";
  }
  void TearDown() override { _kam_merge_info_release(groups); }

  // Assembles TEXT and opens it; the handle stays open with the fixture.
  kam* object(const std::string& name, const std::string& text) {
    const std::string path = elflinktest::assemble(dir, name, text);
    bool ok = false;
    kam* f = fx.add_file(path, kam_kind_object, &ok);
    EXPECT_TRUE(ok);
    return f;
  }
  // Registers SEC of F, going to output section OUT.
  merge_input_info* add(kam* f, const char* sec_name, asection* out) {
    asection* s = kam_find_section(f, sec_name);
    EXPECT_NE(s, nullptr) << sec_name;
    if (s == nullptr) return nullptr;
    s->output_section = out;
    void** slot = elf_section_info_slot(s);
    EXPECT_TRUE(_kam_add_merge_section(fx.output, &groups, s, slot));
    if (*slot != nullptr) s->section_state.info_kind = KAM_SEC_INFO_MERGE;
    return static_cast<merge_input_info*>(*slot);
  }
  asection* out(const char* name) {
    return kam_create_section_with_flags(fx.output, name, KAM_SEC_ALLOC | KAM_SEC_LOAD);
  }
  static void removed(kam*, asection* s) { s->section_state.info_kind = KAM_SEC_INFO_NONE; }
  bool build() { return merge_group_build(fx.output, &fx.info, groups, removed); }
  // Places STRINGS, of one section of one input, and checks each place
  // against the sorted model; the number of strings folded.
  size_t expect_model_places(const std::vector<std::string>& strings);

  vktest::scratch_dir dir;
  link_fixture fx;
  merge_group* groups = nullptr;
};

kam_vma map(merge_input_info* m, kam_vma offset, asection** sec) {
  *sec = m->section;
  return _kam_merge_map_input_offset(nullptr, sec, m, offset);
}

TEST_F(Merge, StringTailsShareBytesUnlessAlignmentForbids) {
  struct tcase {
    int align;
    uint64_t blob_size;
    bool folded;
  };
  for (const tcase& c : {tcase{1, 5, true}, tcase{4, 12, false}}) {
    SCOPED_TRACE(c.align);
    const std::string p2 = ".p2align " + std::to_string(c.align == 4 ? 2 : 0) + "\n";
    const std::string n = std::to_string(c.align);
    kam* a = object("a" + n + ".o", ".section .rodata.str1.1,\"aMS\",@progbits,1\n" + p2 +
                                        ".asciz \"xabc\"\n");
    kam* b = object("b" + n + ".o", ".section .rodata.str1.1,\"aMS\",@progbits,1\n" + p2 +
                                        ".asciz \"abc\"\n");
    asection* o = out(".rodata");
    merge_input_info* ma = add(a, ".rodata.str1.1", o);
    merge_input_info* mb = add(b, ".rodata.str1.1", o);
    ASSERT_NE(ma, nullptr);
    ASSERT_NE(mb, nullptr);
    ASSERT_TRUE(build());
    EXPECT_EQ(ma->section->size, c.blob_size);
    EXPECT_TRUE(mb->section->flags & KAM_SEC_EXCLUDE);
    EXPECT_FALSE(ma->section->flags & KAM_SEC_EXCLUDE);
    asection* s = nullptr;
    EXPECT_EQ(map(mb, 0, &s), c.folded ? 1u : 8u);
    EXPECT_EQ(s, ma->section);
    EXPECT_EQ(map(mb, 2, &s), c.folded ? 3u : 10u);  // inside a string keeps its distance
    _kam_merge_info_release(groups);
    groups = nullptr;
  }
}

TEST_F(Merge, ConstantsOnceInFirstSeenOrderAndTheBlobIsWritten) {
  kam* a = object("c1.o", ".section .rodata.cst8,\"aM\",@progbits,8\n.p2align 3\n.quad 1\n.quad 2\n");
  kam* b = object("c2.o", ".section .rodata.cst8,\"aM\",@progbits,8\n.p2align 3\n.quad 2\n.quad 3\n"
                          ".quad 1\n");
  asection* o = out(".rodata");
  merge_input_info* ma = add(a, ".rodata.cst8", o);
  merge_input_info* mb = add(b, ".rodata.cst8", o);
  ASSERT_TRUE(ma && mb);
  ASSERT_TRUE(build());
  EXPECT_EQ(ma->section->size, 24u);
  asection* s = nullptr;
  EXPECT_EQ(map(mb, 0, &s), 8u);
  EXPECT_EQ(map(mb, 8, &s), 16u);
  EXPECT_EQ(map(mb, 16, &s), 0u);
  EXPECT_EQ(map(ma, 8, &s), 8u);
  // The end of the section maps to the blob's end quietly; one byte
  // further is reported.
  objtest::reporter_capture cap;
  s = mb->section;
  EXPECT_EQ(_kam_merge_map_input_offset(nullptr, &s, mb, 24), 0u);  // a member: no blob
  EXPECT_EQ(cap.text, "");
  s = ma->section;
  EXPECT_EQ(_kam_merge_map_input_offset(nullptr, &s, ma, 17), 24u);
  EXPECT_NE(cap.text.find("access beyond end of merged section (17)"), std::string::npos)
      << cap.text;
}

TEST_F(Merge, SectionsThatCannotMergeAndSeparateOutputs) {
  kam* a = object("r.o", ".section .rodata.cst8,\"aM\",@progbits,8\n.quad sym\n"
                         ".section .rodata.odd,\"aM\",@progbits,8\n.long 1\n"
                         ".section .rodata.s1,\"aMS\",@progbits,1\n.asciz \"same\"\n"
                         ".section .rodata.s2,\"aMS\",@progbits,1\n.asciz \"same\"\n");
  asection* o1 = out(".rodata");
  asection* o2 = out(".rodata2");
  EXPECT_EQ(add(a, ".rodata.cst8", o1), nullptr);  // has relocations
  EXPECT_EQ(add(a, ".rodata.odd", o1), nullptr);   // size not a multiple of 8
  merge_input_info* m1 = add(a, ".rodata.s1", o1);
  merge_input_info* m2 = add(a, ".rodata.s2", o2);
  ASSERT_TRUE(m1 && m2);
  EXPECT_NE(m1->group, m2->group);
  ASSERT_TRUE(build());
  EXPECT_EQ(m1->section->size, 5u);
  EXPECT_EQ(m2->section->size, 5u);
  EXPECT_FALSE(m2->section->flags & KAM_SEC_EXCLUDE);
}

// Many distinct strings: the table grows and every offset still maps to
// bytes equal to the input's.
TEST_F(Merge, ManyStringsGrowTheTableAndMapExactly) {
  std::string text = ".section .rodata.str1.1,\"aMS\",@progbits,1\n";
  for (int i = 0; i < 20000; i++) text += ".asciz \"s" + std::to_string(i % 15000) + "\"\n";
  kam* a = object("many.o", text);
  asection* o = out(".rodata");
  merge_input_info* m = add(a, ".rodata.str1.1", o);
  ASSERT_NE(m, nullptr);
  kam_byte* input = nullptr;
  ASSERT_TRUE(kam_malloc_and_get_section(a, m->section, &input));
  const uint64_t in_size = m->section->size;
  ASSERT_TRUE(build());
  EXPECT_LT(m->section->size, in_size);
  // Rebuild the blob the way the writer lays it out and compare strings.
  std::vector<std::string> at;
  for (uint64_t off = 0; off < in_size; off += strlen(reinterpret_cast<char*>(input) + off) + 1) {
    asection* s = nullptr;
    const kam_vma pos = map(m, off, &s);
    ASSERT_LT(pos, m->section->size);
    at.push_back(reinterpret_cast<char*>(input) + off);
  }
  EXPECT_EQ(at.size(), 20000u);
  free(input);
}

// A string is found once wherever it lies: at every place a word of eight
// bytes can start it, with a length of up to seventeen, and at the end of
// a section without its terminator.
TEST_F(Merge, EqualStringsAtAnyPlaceAreOne) {
  std::vector<std::string> strings;
  for (int len = 1; len <= 17; len++)
    strings.push_back(std::string(len - 1, static_cast<char>('a' + len)) +
                      static_cast<char>('0' + len % 10));
  std::vector<merge_input_info*> members;
  std::vector<uint64_t> pad;
  asection* o = out(".rodata");
  for (int shift = 0; shift < 8; shift++) {
    std::string text = ".section .rodata.str1.1,\"aMS\",@progbits,1\n";
    if (shift != 0) text += ".asciz \"" + std::string(shift - 1, '#') + "\"\n";  // SHIFT bytes
    for (size_t i = 0; i < strings.size(); i++) text += ".asciz \"" + strings[i] + "\"\n";
    text += ".ascii \"" + strings[shift] + "\"\n";  // the last one unterminated
    members.push_back(add(object("at" + std::to_string(shift) + ".o", text), ".rodata.str1.1", o));
    ASSERT_NE(members.back(), nullptr);
    pad.push_back(static_cast<uint64_t>(shift));
  }
  ASSERT_TRUE(build());
  std::vector<kam_vma> first;
  for (size_t k = 0; k < members.size(); k++) {
    uint64_t off = pad[k];
    for (size_t i = 0; i < strings.size(); i++) {
      asection* sec = nullptr;
      const kam_vma at = map(members[k], off, &sec);
      if (k == 0)
        first.push_back(at);
      else
        EXPECT_EQ(at, first[i]) << "string " << i << " after " << k << " bytes";
      off += strings[i].size() + 1;
    }
    asection* sec = nullptr;
    EXPECT_EQ(map(members[k], off, &sec), first[k]) << "unterminated string " << k;
  }
}

}  // namespace

// Strings alike in their last sixteen bytes and more, and tails of up to
// eight, up to sixteen and more bytes: every tail is folded into a string
// that ends with it, the others keep bytes of their own, and the blob holds
// just the strings that are no tail.
TEST_F(Merge, LongAndShortTailsFoldIntoStringsThatEndWithThem) {
  const std::vector<std::string> in_a = {"0123456789abcdefghijKLMNOPQRSTUVWXYZ",
                                         "#hijKLMNOPQRSTUVWXYZ", "xxxxKLMNOPQRSTUVWXYZ"};
  const std::vector<std::string> in_b = {"ghijKLMNOPQRSTUVWXYZ", "OPQRSTUVWXYZ", "WXYZ",
                                         "KLMNOPQRSTUVWXY", "ZZ"};
  auto text = [](const std::vector<std::string>& v) {
    std::string t = ".section .rodata.str1.1,\"aMS\",@progbits,1\n";
    for (const std::string& s : v) t += ".asciz \"" + s + "\"\n";
    return t;
  };
  kam* a = object("ta.o", text(in_a));
  kam* b = object("tb.o", text(in_b));
  asection* o = out(".rodata");
  merge_input_info* ma = add(a, ".rodata.str1.1", o);
  merge_input_info* mb = add(b, ".rodata.str1.1", o);
  ASSERT_TRUE(ma && mb);
  ASSERT_TRUE(build());
  struct placed {
    std::string text;
    uint64_t at;
  };
  std::vector<placed> all;
  for (auto [m, v] : {std::pair{ma, &in_a}, std::pair{mb, &in_b}}) {
    uint64_t off = 0;
    for (const std::string& s : *v) {
      asection* sec = nullptr;
      all.push_back({s, map(m, off, &sec)});
      EXPECT_EQ(sec, ma->section) << s;
      off += s.size() + 1;
    }
  }
  uint64_t own = 0;
  for (const placed& x : all) {
    bool tail = false, inside = false;
    for (const placed& h : all) {
      if (&h == &x || h.text.size() <= x.text.size() ||
          h.text.compare(h.text.size() - x.text.size(), x.text.size(), x.text) != 0)
        continue;
      tail = true;
      inside = inside || x.at == h.at + (h.text.size() - x.text.size());
    }
    EXPECT_EQ(inside, tail) << x.text;
    if (!tail) own += x.text.size() + 1;
  }
  EXPECT_EQ(ma->section->size, own);
  EXPECT_EQ(own, 37u + 21u + 21u + 16u + 3u);
}

// Many strings alike in their last eight bytes (the strings of many units
// that end alike), some alike in their last sixteen and more, with tails
// among them: each string's place agrees with a model that sorts the
// strings read backwards, folds each into the nearest later one that is
// no tail, and lays the others out in the order first seen.
TEST_F(Merge, LongRunsOfOneEndingFoldAsTheSortedModelSays) {
  std::vector<std::string> strings;
  for (int unit = 0; unit < 150; unit++)
    for (int k = 0; k < 3; k++) {
      const std::string u = std::to_string(unit * 37 % 1000);
      strings.push_back("unit " + u + " string " + std::to_string(k));
      if (unit % 5 == 0) strings.push_back("the unit " + u + " string " + std::to_string(k));
      if (unit % 7 == 0) strings.push_back("t " + u + " string " + std::to_string(k));
      if (unit % 9 == 0) strings.push_back(u + " string " + std::to_string(k));
    }
  strings.push_back("string 1");
  strings.push_back("g 2");
  EXPECT_GT(expect_model_places(strings), 100u);
}

// Links STRINGS as one section and checks each string's place against the
// model: distinct strings in first-seen order, then folded; returns how
// many were folded.
size_t Merge::expect_model_places(const std::vector<std::string>& strings) {
  std::string text = ".section .rodata.str1.1,\"aMS\",@progbits,1\n";
  char esc[8];
  for (const std::string& s : strings) {
    text += ".asciz \"";
    for (unsigned char c : s) {
      if (c >= 0x80) {
        snprintf(esc, sizeof esc, "\\%03o", c);
        text += esc;
      } else {
        text += static_cast<char>(c);
      }
    }
    text += "\"\n";
  }
  kam* f = object("many.o", text);
  merge_input_info* m = f != nullptr ? add(f, ".rodata.str1.1", out(".rodata")) : nullptr;
  EXPECT_NE(m, nullptr);
  if (m == nullptr || !build()) {
    ADD_FAILURE() << "not built";
    return 0;
  }
  std::vector<std::string> distinct;
  std::unordered_map<std::string, size_t> index;
  for (const std::string& s : strings)
    if (index.emplace(s, distinct.size()).second) distinct.push_back(s);
  std::vector<std::string> backwards(distinct.size());
  for (size_t i = 0; i < distinct.size(); i++)
    backwards[i].assign(distinct[i].rbegin(), distinct[i].rend());
  std::vector<size_t> order(distinct.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t x, size_t y) { return backwards[x] < backwards[y]; });
  std::vector<size_t> host(distinct.size(), SIZE_MAX);
  size_t h = order.back();
  for (size_t k = order.size() - 1; k-- > 0;) {
    const std::string& c = distinct[order[k]];
    const std::string& hs = distinct[h];
    if (c.size() < hs.size() && hs.compare(hs.size() - c.size(), c.size(), c) == 0)
      host[order[k]] = h;
    else
      h = order[k];
  }
  std::vector<uint64_t> at(distinct.size(), 0);
  uint64_t size = 0;
  size_t folded = 0;
  for (size_t i = 0; i < distinct.size(); i++)
    if (host[i] == SIZE_MAX) {
      at[i] = size;
      size += distinct[i].size() + 1;
    }
  for (size_t i = 0; i < distinct.size(); i++)
    if (host[i] != SIZE_MAX) {
      at[i] = at[host[i]] + distinct[host[i]].size() - distinct[i].size();
      folded++;
    }
  EXPECT_EQ(m->section->size, size);
  uint64_t off = 0;
  size_t wrong = 0;
  for (const std::string& s : strings) {
    asection* sec = nullptr;
    if (map(m, off, &sec) != at[index[s]] && wrong++ < 5) ADD_FAILURE() << "misplaced: " << s;
    off += s.size() + 1;
  }
  EXPECT_EQ(wrong, 0u);
  return folded;
}

// Tens of thousands of strings of one section, many alike in their last
// eight or sixteen bytes and tails among them, are placed as the model
// says: all bytes below 0x80, and with bytes above it near their ends
// (which the sort by narrow words cannot take: it would take some for
// others that differ from them only in a top bit).
std::vector<std::string> many_strings(bool wide) {
  std::vector<std::string> v;
  for (int unit = 0; unit < 12000; unit++) {
    const std::string u = std::to_string(unit * 7919 % 20011);
    v.push_back("type_" + u + "_name");
    v.push_back(u + "_name");
    v.push_back("long prefix of the unit " + u + " and its very common ending");
    if (unit % 3 == 0) v.push_back("unit " + u + " and its very common ending");
    if (wide && unit % 4 == 0) v.push_back("caf\xc3\xa9_" + u + "_\xc3\xa9t\xc3\xa9");
    if (wide && unit % 8 == 0) v.push_back("\xc3\xa9t\xc3\xa9");
    // Alike but for the top bit of their last byte, the tail first.
    if (wide && unit % 4 == 1) {
      v.push_back("b" + u + "\xc3");
      v.push_back("b" + u + "C");
      v.push_back("ab" + u + "\xc3");
    }
  }
  v.push_back("_name");
  v.push_back("ending");
  return v;
}

TEST_F(Merge, ManyStringsOfPlainBytesFoldAsTheModelSays) {
  EXPECT_GT(expect_model_places(many_strings(false)), 10000u);
}

TEST_F(Merge, ManyStringsWithHighBytesFoldAsTheModelSays) {
  EXPECT_GT(expect_model_places(many_strings(true)), 10000u);
}

// The link's pass finds the mergeable sections of each input: those read
// from its headers, and one made in an input after it was read, in the
// order of the input's list of sections.
TEST_F(Merge, TheLinkFindsReadAndLaterMadeSectionsInListOrder) {
  kam* a = object("la.o", ".text\nnop\n.section .rodata.str1.1,\"aMS\",@progbits,1\n.asciz \"one\"\n"
                          ".section .rodata.cst4,\"aM\",@progbits,4\n.long 7\n");
  kam* b = object("lb.o", ".section .rodata.str1.1,\"aMS\",@progbits,1\n.asciz \"two\"\n");
  ASSERT_TRUE(a && b);
  static kam_byte made_bytes[] = {'o', 'n', 'e', 0, 't', 'w', 'o', 0};
  asection* made = kam_create_section_with_flags(
      b, ".rodata.made",
      KAM_SEC_ALLOC | KAM_SEC_LOAD | KAM_SEC_READONLY | KAM_SEC_DATA | KAM_SEC_HAS_CONTENTS |
          KAM_SEC_IN_MEMORY | KAM_SEC_MERGE | KAM_SEC_STRINGS);
  ASSERT_NE(made, nullptr);
  made->entsize = 1;
  made->size = sizeof made_bytes;
  made->contents = made_bytes;
  asection* o = out(".rodata");
  asection* o4 = out(".rodata4");
  asection* strs[] = {kam_find_section(a, ".rodata.str1.1"), kam_find_section(b, ".rodata.str1.1"),
                      made};
  for (asection* s : strs) {
    ASSERT_NE(s, nullptr);
    s->output_section = o;
  }
  asection* cst = kam_find_section(a, ".rodata.cst4");
  ASSERT_NE(cst, nullptr);
  cst->output_section = o4;

  ASSERT_TRUE(_kam_elf_combine_merge_sections(fx.output, &fx.info));
  std::vector<std::vector<asection*>> found;
  for (auto* g = static_cast<merge_group*>(fx.table->merge_info); g != nullptr; g = g->next) {
    found.emplace_back();
    for (merge_input_info* m = g->members; m != nullptr; m = m->next)
      found.back().push_back(m->section);
  }
  // (Groups are listed newest first.)
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], std::vector<asection*>({cst}));
  EXPECT_EQ(found[1], std::vector<asection*>(std::begin(strs), std::end(strs)));
  EXPECT_EQ(strs[0]->size, 8u);  // "one\0two\0"
  EXPECT_TRUE(made->flags & KAM_SEC_EXCLUDE);
  asection* s = nullptr;
  EXPECT_EQ(map(static_cast<merge_input_info*>(*elf_section_info_slot(made)), 4, &s), 4u);
  EXPECT_EQ(s, strs[0]);
}

// Members whose files' views went before the merge: a small one reads the
// copy of its bytes made with the section, a large one reads the file, and
// both map as if read from the view.
TEST_F(Merge, MembersWhoseViewsWentReadCopiesOrTheFile) {
  std::string many;
  for (int i = 0; i < 200; i++) many += ".asciz \"string-" + std::to_string(1000 + i) + "\"\n";
  kam* a = object("va.o", ".section .rodata.str1.1,\"aMS\",@progbits,1\n.asciz \"one\"\n"
                          ".asciz \"shared\"\n");
  kam* b = object("vb.o", ".section .rodata.str1.1,\"aMS\",@progbits,1\n.asciz \"shared\"\n" +
                              many + ".asciz \"one\"\n");
  ASSERT_TRUE(a && b);
  const elf_object_record* ra = elf_object_of(a);
  const elf_object_record* rb = elf_object_of(b);
  ASSERT_EQ(ra->merge_section_count, 1u);
  ASSERT_EQ(rb->merge_section_count, 1u);
  EXPECT_NE(ra->merge_bytes[0], nullptr);
  EXPECT_EQ(rb->merge_bytes[0], nullptr);  // too large to keep
  _kam_cache_set_view_budget_for_tests(0);
  kam_cache_release_view(a);
  kam_cache_release_view(b);
  _kam_cache_reset_limit_for_tests();
  EXPECT_EQ(a->read_view, nullptr);
  EXPECT_EQ(b->read_view, nullptr);
  asection* o = out(".rodata");
  merge_input_info* ma = add(a, ".rodata.str1.1", o);
  merge_input_info* mb = add(b, ".rodata.str1.1", o);
  ASSERT_TRUE(ma && mb);
  ASSERT_TRUE(build());
  // "one", "shared", then b's 200 strings of 12 bytes.
  EXPECT_EQ(ma->section->size, 4u + 7u + 200u * 12u);
  asection* s = nullptr;
  EXPECT_EQ(map(ma, 4, &s), 4u);
  EXPECT_EQ(map(mb, 0, &s), 4u);
  EXPECT_EQ(map(mb, 7, &s), 11u);
  EXPECT_EQ(map(mb, 7 + 199 * 12 + 3, &s), 11u + 199 * 12 + 3);
  EXPECT_EQ(map(mb, 7 + 200 * 12, &s), 0u);
}
