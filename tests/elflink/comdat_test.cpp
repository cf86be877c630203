// COMDAT groups against linkonce sections: a single-member group and a
// linkonce section with the same symbols are one copy; the read-only part
// of a linkonce function follows its text part; the surviving copy of a
// discarded section must have its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "elflink/elflink_fixture.h"
#include "objfile/elf/elf_groups.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/section.h"

namespace {

using elflinktest::link_fixture;

class Comdat : public elflinktest::tool_test {
 protected:
  static asection* section(kam* f, const char* name) {
    for (asection* s = f->sections; s != nullptr; s = s->next)
      if (strcmp(s->name, name) == 0) return s;
    return nullptr;
  }
  static bool dropped(const asection* s) { return s->output_section == kam_abs_section(); }
  // The (last) ".group" section of F, or NULL.
  static asection* group_of(kam* f) {
    asection* group = nullptr;
    for (asection* s = f->sections; s != nullptr; s = s->next)
      if ((s->flags & KAM_SEC_GROUP) != 0) group = s;
    return group;
  }
  vktest::scratch_dir dir;
};

constexpr const char* kLinkonce = ".section .gnu.linkonce.t.foo,\"ax\",@progbits\n.globl foo\nfoo: blr\n";
constexpr const char* kGroup =
    ".section .text.foo,\"axG\",@progbits,foo,comdat\n.globl foo\nfoo: blr\n";
constexpr const char* kWeakGroup =
    ".section .text.foo,\"axG\",@progbits,foo,comdat\n.weak foo\nfoo: blr\n";

TEST_F(Comdat, SingleMemberGroupsAndLinkonceSectionsWithTheSameSymbols) {
  struct step_case {
    const char* label;
    const char* first;
    const char* second;
    bool second_dropped;
  };
  const step_case cases[] = {
      {"linkonce then group", kLinkonce, kGroup, true},
      {"group then linkonce", kGroup, kLinkonce, true},
      {"bindings differ", kLinkonce, kWeakGroup, false},
      {"bindings differ, group first", kWeakGroup, kLinkonce, false},
  };
  int n = 0;
  for (const step_case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string a = obj("a" + std::to_string(n) + ".o", c.first);
    const std::string b = obj("b" + std::to_string(n) + ".o", c.second);
    n++;
    link_fixture fx;
    bool ok = false;
    kam* fa = fx.add_file(a, kam_kind_object, &ok);
    ASSERT_TRUE(ok);
    kam* fb = fx.add_file(b, kam_kind_object, &ok);
    ASSERT_TRUE(ok);
    auto code_of = [](kam* f) {
      asection* s = section(f, ".text.foo");
      return s != nullptr ? s : section(f, ".gnu.linkonce.t.foo");
    };
    asection* code_a = code_of(fa);
    asection* code_b = code_of(fb);
    ASSERT_NE(code_a, nullptr);
    ASSERT_NE(code_b, nullptr);
    EXPECT_FALSE(dropped(code_a));
    EXPECT_EQ(dropped(code_b), c.second_dropped);
    if (c.second_dropped) {
      EXPECT_EQ(kam_section_rare_of(code_b).kept_section, code_a);
      // The dropped copy's definition went: the kept one stands.
      EXPECT_EQ(fx.find("foo")->base.def_section, code_a);
      // A group whose member went goes too.
      for (asection* s = fb->sections; s != nullptr; s = s->next) {
        if ((s->flags & KAM_SEC_GROUP) != 0) {
          EXPECT_TRUE(dropped(s));
        }
      }
      EXPECT_EQ(_kam_elf_find_surviving_section(code_b, &fx.info), code_a);
    }
    EXPECT_EQ(fx.log, std::vector<std::string>{});
  }
}

TEST_F(Comdat, ReadOnlyLinkoncePartsFollowTheirTextParts) {
  const std::string a = obj("a.o", ".section .gnu.linkonce.t.k,\"ax\",@progbits\n.globl k\nk: blr\n");
  const std::string b = obj(
      "b.o",
      ".section .gnu.linkonce.t.k,\"ax\",@progbits\n.globl k\nk: blr\n"
      ".section .gnu.linkonce.r.k,\"a\",@progbits\n.globl kr\nkr: .long 1\n");
  const std::string c = obj(
      "c.o",
      ".section .gnu.linkonce.t.m,\"ax\",@progbits\n.globl m\nm: blr\n"
      ".section .gnu.linkonce.r.m,\"a\",@progbits\n.globl mr\nmr: .long 1\n");
  link_fixture fx;
  bool ok = false;
  kam* fa = fx.add_file(a, kam_kind_object, &ok);
  kam* fb = fx.add_file(b, kam_kind_object, &ok);
  kam* fc = fx.add_file(c, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(dropped(section(fa, ".gnu.linkonce.t.k")));
  EXPECT_TRUE(dropped(section(fb, ".gnu.linkonce.t.k")));
  // b's text copy lost to a's: its read-only part goes as well.
  EXPECT_TRUE(dropped(section(fb, ".gnu.linkonce.r.k")));
  // c's own text copy was kept: its read-only part stays.
  EXPECT_FALSE(dropped(section(fc, ".gnu.linkonce.t.m")));
  EXPECT_FALSE(dropped(section(fc, ".gnu.linkonce.r.m")));
  EXPECT_EQ(fx.find("kr")->base.type, link_sym_undefined);
  EXPECT_EQ(fx.find("mr")->base.type, link_sym_defined);
}

TEST_F(Comdat, SurvivingSectionNeedsTheSameSize) {
  const std::string a = obj("a.o", kLinkonce);
  const std::string b =
      obj("b.o", ".section .gnu.linkonce.t.foo,\"ax\",@progbits\n.globl foo\nfoo: nop\nblr\n");
  link_fixture fx;
  bool ok = false;
  kam* fa = fx.add_file(a, kam_kind_object, &ok);
  kam* fb = fx.add_file(b, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  asection* kept = section(fa, ".gnu.linkonce.t.foo");
  asection* gone = section(fb, ".gnu.linkonce.t.foo");
  ASSERT_TRUE(dropped(gone));
  EXPECT_EQ(kam_section_rare_of(gone).kept_section, kept);
  EXPECT_EQ(_kam_elf_find_surviving_section(gone, &fx.info), nullptr);
  EXPECT_EQ(kam_section_rare_of(gone).kept_section, nullptr);
}

// A member's group is kept on its own until another of its rare fields is
// stored: the record made then keeps the group, and the ring of members
// still goes round, for the members made first and last alike.
TEST_F(Comdat, MembersKeepTheirGroupWhenTheirRecordGrows) {
  const std::string a = obj("a.o",
                            ".section .text.g,\"axG\",@progbits,g,comdat\n.globl g\ng: blr\n"
                            ".section .data.g,\"awG\",@progbits,g,comdat\n.long 1\n"
                            ".section .rodata.g,\"aG\",@progbits,g,comdat\n.long 2\n");
  link_fixture fx;
  bool ok = false;
  kam* fa = fx.add_file(a, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  asection* group = group_of(fa);
  ASSERT_NE(group, nullptr);
  const char* const members[] = {".text.g", ".data.g", ".rodata.g"};
  // The members met going round the ring from the group's first one.
  auto ring = [&]() {
    std::vector<std::string> names;
    asection* first = elf_section_group_of(elf_section_of(group)).next_in_group;
    for (asection* m = first; m != nullptr && names.size() < 8;) {
      names.push_back(m->name);
      m = elf_section_group_of(elf_section_of(m)).next_in_group;
      if (m == first) break;
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> all = {".data.g", ".rodata.g", ".text.g"};
  ASSERT_EQ(ring(), all);
  for (const char* name : members) {
    SCOPED_TRACE(name);
    asection* m = section(fa, name);
    ASSERT_NE(m, nullptr);
    elf_section_record* r = elf_section_of(m);
    const elf_section_group_link before = elf_section_group_of(r);
    EXPECT_EQ(before.group_section, group);
    EXPECT_STREQ(_kam_elf_section_group_name(fa, m), "g");
    // Nothing but the group yet.
    EXPECT_EQ(elf_section_extra_if_made(r), nullptr);
    EXPECT_EQ(elf_section_extra_of(r).dynindx, 0);
    elf_section_extra* ex = elf_section_extra_for(m);
    ASSERT_NE(ex, nullptr);
    ex->dynindx = 7;
    EXPECT_EQ(elf_section_extra_if_made(r), ex);
    EXPECT_EQ(elf_section_extra_of(r).dynindx, 7);
    EXPECT_EQ(elf_section_group_of(r).group_section, before.group_section);
    EXPECT_EQ(elf_section_group_of(r).group_name, before.group_name);
    EXPECT_EQ(elf_section_group_of(r).next_in_group, before.next_in_group);
    EXPECT_STREQ(_kam_elf_section_group_name(fa, m), "g");
    // Asked again, the group's fields are the record's own.
    EXPECT_EQ(elf_section_group_for(m), &ex->group);
    EXPECT_EQ(ring(), all);
  }
  // A later copy of the group still goes, member by member.
  kam* fb = fx.add_file(obj("b.o", ".section .text.g,\"axG\",@progbits,g,comdat\n.globl g\ng: blr\n"
                                   ".section .data.g,\"awG\",@progbits,g,comdat\n.long 1\n"),
                        kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(dropped(section(fb, ".text.g")));
  EXPECT_TRUE(dropped(section(fb, ".data.g")));
  EXPECT_FALSE(dropped(section(fa, ".data.g")));
}

TEST_F(Comdat, GroupsOfTheSameNameKeepTheFirst) {
  const std::string a = obj("a.o", kGroup);
  const std::string b = obj("b.o", kGroup);
  const std::string c = obj("c.o", kWeakGroup);
  link_fixture fx;
  bool ok = false;
  kam* fa = fx.add_file(a, kam_kind_object, &ok);
  kam* fb = fx.add_file(b, kam_kind_object, &ok);
  kam* fc = fx.add_file(c, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  asection* group_a = group_of(fa);
  ASSERT_NE(group_a, nullptr);
  EXPECT_FALSE(dropped(group_a));
  for (kam* f : {fb, fc}) {
    for (asection* s = f->sections; s != nullptr; s = s->next) {
      if ((s->flags & KAM_SEC_GROUP) != 0 ||
          elf_section_group_of(elf_section_of(s)).group_section != nullptr) {
        EXPECT_TRUE(dropped(s)) << s->name;
        EXPECT_EQ(kam_section_rare_of(s).kept_section, group_a) << s->name;
      }
    }
  }
  // The group member of a discarded group maps to the matching member.
  EXPECT_EQ(_kam_elf_find_surviving_section(section(fb, ".text.foo"), &fx.info),
            section(fa, ".text.foo"));
  // Different symbols: no surviving member.
  EXPECT_EQ(_kam_elf_find_surviving_section(section(fc, ".text.foo"), &fx.info), nullptr);
  EXPECT_EQ(fx.log, std::vector<std::string>{});
}

}  // namespace
