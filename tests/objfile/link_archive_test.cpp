// Archive member selection over llvm-ar archives of PowerPC objects made by
// llvm-mc: members are taken only for undefined names, in index order over
// repeated passes, and a name that a taken member references pulls its own
// member (in the same pass when it comes later, in another pass otherwise).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "link_testvec.h"
#include "objfile/errors.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "common/objtest.h"

namespace {

constexpr const char* kTriple = "powerpc64-unknown-freebsd15.1";

class LinkArchive : public testing::Test {
 protected:
  void SetUp() override {
    if (!vktest::have_program("llvm-mc") || !vktest::have_program("llvm-ar"))
      GTEST_SKIP() << "llvm tools not found";
    objtest::reset_library();
  }

  std::string object(const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    auto r = vktest::assemble(kTriple, text, path);
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }

  std::string archive(const std::string& name, const std::string& options,
                      const std::vector<std::string>& members) {
    std::vector<std::string> argv = {"llvm-ar", options, dir.file(name)};
    for (const auto& m : members) argv.push_back(m);
    auto r = vktest::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir.file(name);
  }

  vktest::scratch_dir dir;
  linktest::vector_scope scope;
};

TEST_F(LinkArchive, MembersArePulledOnlyForUndefinedNamesInPassOrder) {
  // m0 defines a name that only m2 references: m0 comes first, so a second
  // pass takes it.  m2 is referenced only by m1 and comes after it: the
  // same pass takes it.
  const std::vector<std::string> members = {
      object("m0.o", ".globl omega\nomega: blr\n"),
      object("m1.o", ".globl alpha\nalpha: bl beta\nblr\n"),
      object("m2.o", ".globl beta\nbeta: bl omega\nblr\n.globl beta2\nbeta2: blr\n"),
      object("m3.o", ".globl gamma\ngamma: blr\n"),
      object("m4.o", ".globl delta\ndelta: blr\n"),
      object("m5.o", ".comm cvar,16,8\n"),
      object("m6.o", ".globl epsilon\nepsilon: blr\n.globl zeta\nzeta: blr\n"),
      object("m7.o", ".globl bigc\nbigc: blr\n"),
      object("m8.o", ".comm smallc,4,4\n.comm grow,8,8\n"),
      object("m9.o", ".comm grow,32,8\n"),
  };
  const std::string lib = archive("lib.a", "rcs", members);
  const std::string main_o = object(
      "main.o",
      ".globl _start\n_start:\n bl alpha\n bl epsilon\n bl zeta\n"
      " lis 3, cvar@ha\n lis 3, grow@ha\n .weak delta\n bl delta\n blr\n"
      ".comm bigc,8,8\n");

  linktest::link_fixture fx;
  kam* main_file = linktest::open_as(main_o, kam_kind_object);
  ASSERT_NE(main_file, nullptr) << kam_error_text(kam_current_error());
  ASSERT_TRUE(_kam_generic_add_link_symbols(main_file, &fx.info));
  kam* ar = linktest::open_as(lib, kam_kind_archive);
  ASSERT_NE(ar, nullptr) << kam_error_text(kam_current_error());
  ASSERT_TRUE(ar->has_index);
  ASSERT_TRUE(_kam_generic_add_link_symbols(ar, &fx.info)) << kam_error_text(kam_current_error());

  EXPECT_EQ(fx.rec.members,
            (std::vector<std::string>{"m1.o", "m2.o", "m6.o", "m7.o", "m0.o"}));
  // zeta came with epsilon's member: one callback for m6.  A definition in
  // a member also satisfies a common name, replacing it.
  EXPECT_EQ(fx.rec.log,
            (std::vector<std::string>{"member:alpha", "member:beta", "member:epsilon",
                                      "member:bigc", "clash:bigc:3:0", "member:omega"}));
  auto find = [&](const char* n) { return kam_link_symbol_find(fx.table(), n, false, false, true); };
  for (const char* n : {"alpha", "beta", "beta2", "omega", "epsilon", "zeta"}) {
    ASSERT_NE(find(n), nullptr) << n;
    EXPECT_EQ(find(n)->type, link_sym_defined) << n;
  }
  EXPECT_EQ(find("gamma"), nullptr);                      // never referenced
  EXPECT_EQ(find("delta")->type, link_sym_weak_undefined);  // weak: never pulls
  // A common definition in a member turns an undefined name into a common
  // one without taking the member; a larger one in a later member raises
  // the size.
  EXPECT_EQ(find("cvar")->type, link_sym_common);
  EXPECT_EQ(find("cvar")->common_size, 16u);
  EXPECT_EQ(find("cvar")->common->alignment_power, 4u);
  EXPECT_STREQ(find("cvar")->common->section->name, "COMMON");
  EXPECT_EQ(find("cvar")->common->section->owner, main_file);
  EXPECT_EQ(find("grow")->type, link_sym_common);
  EXPECT_EQ(find("grow")->common_size, 32u);
  EXPECT_EQ(find("bigc")->type, link_sym_defined);

  kam_close_after_done(ar);
  kam_close_after_done(main_file);
}

TEST_F(LinkArchive, ArchivesWithoutIndex) {
  const std::string m = object("a.o", ".globl alpha\nalpha: blr\n");
  const std::string no_index = archive("noindex.a", "rcS", {m});
  const std::string empty = archive("empty.a", "rc", {});
  linktest::link_fixture fx;

  kam* ar = linktest::open_as(no_index, kam_kind_archive);
  ASSERT_NE(ar, nullptr);
  kam_set_error(KAM_E_OK);
  EXPECT_FALSE(_kam_generic_add_link_symbols(ar, &fx.info));
  EXPECT_EQ(kam_current_error(), KAM_E_NO_INDEX);
  EXPECT_STREQ(kam_error_text(KAM_E_NO_INDEX), "archive has no index; run ranlib to add one");
  kam_close_after_done(ar);

  kam* e = linktest::open_as(empty, kam_kind_archive);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(_kam_generic_add_link_symbols(e, &fx.info));
  kam_close_after_done(e);
}

TEST_F(LinkArchive, RefusingTheMemberStopsTheSearch) {
  const std::string lib = archive("lib.a", "rcs", {object("a.o", ".globl alpha\nalpha: blr\n")});
  linktest::link_fixture fx;
  fx.rec.table.on_archive_member = [](kam_link_info*, kam*, const char*, kam**) { return false; };
  ASSERT_TRUE(_kam_generic_link_add_one_symbol(&fx.info, fx.output, "alpha", 0, kam_und_section(),
                                               0, nullptr, false, false, nullptr));
  kam* ar = linktest::open_as(lib, kam_kind_archive);
  ASSERT_NE(ar, nullptr);
  EXPECT_FALSE(_kam_generic_add_link_symbols(ar, &fx.info));
  kam_close_after_done(ar);
}

}  // namespace
