// Archive member selection over llvm-ar archives: members are loaded only
// for names the link still needs, a member needed only by a later member
// is taken by another pass, commons pull only data definitions, weak
// references pull nothing, versioned map names answer plain references,
// and a whole archive adds every member.
#include <gtest/gtest.h>

#include "elflink/elflink_fixture.h"
#include "objfile/archive.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/hash.h"
#include "objfile/section.h"
#include "objfile/handle.h"

namespace {

using elflinktest::link_fixture;

class Archive : public elflinktest::tool_test {};

TEST_F(Archive, MembersArePulledByNeedAcrossPasses) {
  const std::string lib = elflinktest::archive(
      dir, "lib.a",
      {
          // Needed only by m_user, which comes later: a second pass.
          obj("m_dep.o", ".globl dep\ndep: blr\n"),
          obj("m_user.o", ".globl user\nuser: bl dep\nblr\n"),
          // Only a common of cv: does not replace the link's common.
          obj("m_cvcommon.o", ".comm cv,64,8\n"),
          // A data definition of cd: replaces the link's common.
          obj("m_cddata.o", ".data\n.p2align 3\n.globl cd\n.type cd,@object\ncd: .quad 1\n.size cd,8\n"),
          // A function named like the common cf: does not replace it.
          obj("m_cffunc.o", ".globl cf\n.type cf,@function\ncf: blr\n"),
          // Defines a weak symbol for a strong reference.
          obj("m_weakdef.o", ".weak wd\nwd: blr\n"),
          // Referenced only weakly: never pulled.
          obj("m_weakref.o", ".globl wr\nwr: blr\n"),
          // Defines a versioned name; the link asks for the plain one.
          obj("m_ver.o", ".globl vf_impl\nvf_impl: blr\n.symver vf_impl, vf@@VER_1\n"),
          // Nobody asks for it.
          obj("m_unused.o", ".globl unused\nunused: blr\n"),
      });
  const std::string main_o = obj(
      "main.o",
      ".globl _start\n_start:\n bl user\n bl wd\n bl vf\n .weak wr\n bl wr\n blr\n"
      ".comm cv,8,8\n.comm cd,8,8\n.comm cf,8,8\n");

  link_fixture fx;
  objtest::reporter_capture reports;
  bool ok = false;
  fx.add_file(main_o, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  kam* ar = fx.add_file(lib, kam_kind_archive, &ok);
  ASSERT_TRUE(ok) << kam_error_text(kam_current_error());
  ASSERT_NE(ar, nullptr);

  EXPECT_EQ(fx.log,
            (std::vector<std::string>{"member:user:m_user.o", "member:cd:m_cddata.o",
                                      "clash:cd:3:0", "member:wd:m_weakdef.o",
                                      "member:vf@@VER_1:m_ver.o", "member:dep:m_dep.o"}));
  auto state = [&](const char* n) { return fx.find(n)->base.type; };
  EXPECT_EQ(state("user"), link_sym_defined);
  EXPECT_EQ(state("dep"), link_sym_defined);
  EXPECT_EQ(state("cv"), link_sym_common);
  EXPECT_EQ(fx.find("cv")->base.common_size, 8u);
  EXPECT_EQ(state("cd"), link_sym_defined);
  EXPECT_EQ(state("cf"), link_sym_common);
  EXPECT_EQ(state("wd"), link_sym_weak_defined);
  EXPECT_EQ(state("wr"), link_sym_weak_undefined);
  EXPECT_EQ(state("vf"), link_sym_defined);
  EXPECT_EQ(fx.find("vf"), fx.find("vf@@VER_1"));
  EXPECT_EQ(fx.find("unused"), nullptr);
  EXPECT_EQ(reports.text, "");
}

TEST_F(Archive, UndefinedNamesFromDiscardedSectionsPullNothing) {
  const std::string lib =
      elflinktest::archive(dir, "lib.a", {obj("m_only.o", ".globl only\nonly: blr\n")});
  const std::string x = obj("x.o", ".section .text.g,\"axG\",@progbits,g,comdat\n.globl g\ng: blr\n");
  const std::string y = obj(
      "y.o", ".section .text.g,\"axG\",@progbits,g,comdat\n.globl g\ng: bl only\nblr\n"
             ".text\n.globl yy\nyy: blr\n.section .text.h,\"axG\",@progbits,g,comdat\n"
             ".globl only\nonly: blr\n");
  link_fixture fx;
  bool ok = false;
  fx.add_file(x, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  fx.add_file(y, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(fx.find("only")->base.symtab_index, -3);
  fx.add_file(lib, kam_kind_archive, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(fx.log, std::vector<std::string>{});
  EXPECT_EQ(fx.find("only")->base.type, link_sym_undefined);
}

TEST_F(Archive, WholeArchiveAddsEveryMember) {
  const std::string lib = elflinktest::archive(
      dir, "lib.a",
      {obj("a.o", ".globl a1\na1: blr\n"), obj("b.o", ".comm bc,16,16\n"),
       obj("c.o", ".weak cw\ncw: blr\n")});
  link_fixture fx;
  kam* ar = elflinktest::open_as(lib, kam_kind_archive);
  ASSERT_NE(ar, nullptr);
  fx.opened.push_back(ar);
  // What the front end does for --whole-archive: every member, in order.
  int members = 0;
  for (kam* m = kam_open_next_member(ar, nullptr); m != nullptr; m = kam_open_next_member(ar, m)) {
    ASSERT_TRUE(kam_recognize_format(m, kam_kind_object));
    ASSERT_TRUE(fx.add(m)) << kam_error_text(kam_current_error());
    members++;
  }
  EXPECT_EQ(members, 3);
  EXPECT_EQ(fx.find("a1")->base.type, link_sym_defined);
  EXPECT_EQ(fx.find("bc")->base.type, link_sym_common);
  EXPECT_EQ(fx.find("bc")->base.common->alignment_power, 4u);
  EXPECT_EQ(fx.find("cw")->base.type, link_sym_weak_defined);
}

TEST_F(Archive, IndexRulesAndRefusals) {
  const std::string m = obj("a.o", ".globl alpha\nalpha: blr\n");
  auto r = vktest::run({"llvm-ar", "rcS", dir.file("noindex.a"), m});
  ASSERT_EQ(r.status, 0) << r.err;
  r = vktest::run({"llvm-ar", "rc", dir.file("empty.a")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string lib = elflinktest::archive(dir, "lib.a", {m});
  const std::string main_o = obj("main.o", ".globl _start\n_start: bl alpha\nblr\n");

  link_fixture fx;
  bool ok = true;
  kam_set_error(KAM_E_OK);
  fx.add_file(dir.file("noindex.a"), kam_kind_archive, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(kam_current_error(), KAM_E_NO_INDEX);
  fx.add_file(dir.file("empty.a"), kam_kind_archive, &ok);
  EXPECT_TRUE(ok);

  // A member the front end declines is skipped, not an error.
  fx.add_file(main_o, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  fx.refuse_members = true;
  fx.add_file(lib, kam_kind_archive, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(fx.log, std::vector<std::string>{"member:alpha:a.o"});
  EXPECT_EQ(fx.find("alpha")->base.type, link_sym_undefined);
}

TEST_F(Archive, LookupOfDoubledVersionNames) {
  link_fixture fx;
  // References to the single-'@' form and to the plain name.
  for (const char* n : {"f@V1", "g"})
    ASSERT_TRUE(_kam_generic_link_add_one_symbol(&fx.info, fx.output, n, 0, kam_und_section(), 0,
                                                 nullptr, false, false, nullptr));
  kam* ar = elflinktest::open_as(
      elflinktest::archive(dir, "lib.a", {obj("a.o", ".globl x\nx: blr\n")}), kam_kind_archive);
  ASSERT_NE(ar, nullptr);
  fx.opened.push_back(ar);
  EXPECT_EQ(_kam_elf_find_archive_symbol(ar, &fx.info, "f@@V1", nullptr),
            &fx.find("f@V1", false)->base);
  EXPECT_EQ(_kam_elf_find_archive_symbol(ar, &fx.info, "g@@V2", nullptr), &fx.find("g", false)->base);
  EXPECT_EQ(_kam_elf_find_archive_symbol(ar, &fx.info, "h@@V2", nullptr), nullptr);
  EXPECT_EQ(_kam_elf_find_archive_symbol(ar, &fx.info, "f@V1", nullptr), &fx.find("f@V1", false)->base);
  // Names the link has not seen go to the first-hash table once it exists.
  ASSERT_TRUE(elf_first_hash_create(fx.table));
  EXPECT_EQ(_kam_elf_find_archive_symbol(ar, &fx.info, "fresh", nullptr), nullptr);
  auto* e = reinterpret_cast<elf_first_hash_entry*>(
      kam_hash_find(fx.table->first_hash, "fresh", false, false));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->file, ar);
}

}  // namespace
