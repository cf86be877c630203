// What symbol intake reports and the link settings that change it: size,
// type and alignment discrepancies against commons, warning sections,
// --exclude-libs hiding, commons turned into references, and the default
// version of a name referenced before its definition.
#include <gtest/gtest.h>

#include "elflink/elflink_fixture.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/genlink.h"
#include "objfile/handle.h"
#include "objfile/section.h"

namespace {

using elflinktest::link_fixture;

class Messages : public elflinktest::tool_test {};

TEST_F(Messages, DiscrepanciesAgainstACommon) {
  struct message_case {
    const char* label;
    const char* second;  // defines "c" after a.o's ".comm c,8,16"
    const char* reports;  // with FILE_A / FILE_B standing for the paths
    const char* log;
  };
  const message_case cases[] = {
      {"smaller definition",
       ".data\n.p2align 4\n.globl c\n.type c,@object\n.size c,4\nc: .long 1\n",
       "warning: size of symbol `c' changed from 8 in FILE_A to 4 in FILE_B\n"
       "warning: NOTE: size discrepancies can cause real problems.  Investigation is advised.\n",
       "clash:c:3:0"},
      {"function of the same name",
       ".text\n.p2align 4\n.globl c\n.type c,@function\n.size c,8\nc: blr\nblr\n",
       "warning: type of symbol `c' changed from 1 to 2 in FILE_B\n", "clash:c:3:0"},
      {"less aligned definition",
       ".data\n.globl c\n.type c,@object\n.size c,8\n.byte 0\nc: .quad 1\n",
       "warning: alignment 1 of normal symbol `c' in FILE_B is smaller than 16 used by the "
       "common definition in FILE_A\n"
       "warning: NOTE: alignment discrepancies can cause real problems.  Investigation is "
       "advised.\n",
       "clash:c:3:0"},
  };
  int n = 0;
  for (const message_case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string a = obj("a" + std::to_string(n) + ".o", ".comm c,8,16\n.type c,@object\n");
    const std::string b = obj("b" + std::to_string(n) + ".o", c.second);
    n++;
    link_fixture fx;
    objtest::reporter_capture reports;
    bool ok = false;
    fx.add_file(a, kam_kind_object, &ok);
    ASSERT_TRUE(ok);
    fx.add_file(b, kam_kind_object, &ok);
    ASSERT_TRUE(ok);
    std::string expected = c.reports;
    for (auto [key, value] : {std::pair<std::string, std::string>{"FILE_A", a}, {"FILE_B", b}})
      for (size_t at; (at = expected.find(key)) != std::string::npos;)
        expected.replace(at, key.size(), value);
    EXPECT_EQ(reports.text, expected);
    EXPECT_EQ(fx.log, std::vector<std::string>{c.log});
    EXPECT_EQ(fx.find("c")->base.type, link_sym_defined);
  }
}

TEST_F(Messages, WarningSectionsWarnOnUse) {
  const std::string w = obj("w.o",
                            ".section .gnu.warning.old_api,\"\",@progbits\n.ascii \"old_api is "
                            "obsolete\"\n.text\n.globl old_api\nold_api: blr\n");
  const std::string u = obj("u.o", ".globl user\nuser: bl old_api\nblr\n");
  link_fixture fx;
  bool ok = false;
  kam* fw = fx.add_file(w, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  fx.add_file(u, kam_kind_object, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(fx.log, std::vector<std::string>{"warning:old_api:old_api is obsolete"});
  EXPECT_EQ(fx.find("old_api")->base.type, link_sym_defined);
  // In an executable the warning section takes no room.
  for (asection* s = fw->sections; s != nullptr; s = s->next)
    if (strcmp(s->name, ".gnu.warning.old_api") == 0) {
      EXPECT_EQ(s->size, 0u);
      EXPECT_NE(s->flags & KAM_SEC_EXCLUDE, 0u);
    }
}

TEST_F(Messages, LinkSettingsThatChangeTheIntake) {
  const std::string a = obj("a.o", ".globl f\nf: blr\n.comm cm,8,8\n");
  {
    // --exclude-libs: the definitions of a marked input are hidden.
    link_fixture fx;
    kam* f = elflinktest::open_as(a, kam_kind_object);
    ASSERT_NE(f, nullptr);
    fx.opened.push_back(f);
    f->hide_symbols = 1;
    ASSERT_TRUE(fx.add(f));
    EXPECT_EQ(elf_entry_visibility(fx.find("f")), STV_HIDDEN);
  }
  {
    // Commons are not definitions when the link says so.
    link_fixture fx;
    fx.info.inhibit_common_definition = 1;
    bool ok = false;
    fx.add_file(a, kam_kind_object, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(fx.find("cm")->base.type, link_sym_undefined);
  }
  {
    // A shared output makes every definition dynamic.
    link_fixture fx;
    fx.info.output_kind = kam_output_shared;
    bool ok = false;
    fx.add_file(a, kam_kind_object, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(fx.find("f")->dynsym_index, 1);
    EXPECT_EQ(fx.table->dynsym_count, 3u);
  }
}

}  // namespace

namespace {

TEST_F(Messages, GenericTargetsTakeSymbolsIntoTheElfTable) {
  // An input read with a generic ELF target: the generic vectors link
  // through the ELF link table (and the ELF final link) too.
  const std::string d = obj("d.o", ".data\n.globl dv\ndv: .quad 1\n.weak wv\nwv: .quad 2\n"
                                   ".globl ext\n");
  kam* out = kam_open_for_writing("/dev/null", "elf64-big");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(kam_assign_format(out, kam_kind_object));
  kam_link_callback_table callbacks{};
  kam_link_info info{};
  info.callbacks = &callbacks;
  info.output = out;
  info.hash = out->target->new_link_table(out);
  ASSERT_NE(info.hash, nullptr);
  ASSERT_NE(elf_link_table_of(&info), nullptr);
  kam* f = kam_open_for_reading(d.c_str(), "elf64-big");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(kam_recognize_format(f, kam_kind_object));
  ASSERT_TRUE(f->target->add_link_symbols(f, &info)) << kam_error_text(kam_current_error());
  auto find = [&](const char* n) { return kam_link_symbol_find(info.hash, n, false, false, true); };
  ASSERT_NE(find("dv"), nullptr);
  EXPECT_EQ(find("dv")->type, link_sym_defined);
  EXPECT_EQ(find("wv")->type, link_sym_weak_defined);
  EXPECT_EQ(find("ext")->type, link_sym_undefined);
  info.hash->release(out);
  kam_close_after_done(f);
  kam_close_after_done(out);
}

}  // namespace
