// COMDAT groups against linkonce sections: a single-member group and a
// linkonce section with the same symbols are one copy; the read-only part
// of a linkonce function follows its text part; the surviving copy of a
// discarded section must have its size.
#include <gtest/gtest.h>

#include "elflink/elflink_fixture.h"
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
  asection* group_a = nullptr;
  for (asection* s = fa->sections; s != nullptr; s = s->next)
    if ((s->flags & KAM_SEC_GROUP) != 0) group_a = s;
  ASSERT_NE(group_a, nullptr);
  EXPECT_FALSE(dropped(group_a));
  for (kam* f : {fb, fc}) {
    for (asection* s = f->sections; s != nullptr; s = s->next) {
      if ((s->flags & KAM_SEC_GROUP) != 0 ||
          elf_section_extra_of(elf_section_of(s)).group_section != nullptr) {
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
