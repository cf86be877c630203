// The settings fixed before layout: whether every inline PLT call may
// become a direct branch (code spanning less than the stub group size),
// the ABI version 1 switch (off for ELFv2 outputs), the multi-TOC and --plt-localentry switches and
// the automatic __tls_get_addr optimisation without __tls_get_addr_opt.
#include <gtest/gtest.h>

#include <string>

#include "common/testutil.h"
#include "objfile/link_info.h"
#include "objfile/ppc64/ppc64_link.h"
#include "objfile/ppc64/ppc64_opd.h"
#include "ppc64/ppc64_link_harness.h"

namespace {

struct settings {
  ppc64_link_options params = ppc64_link_options_defaults(0);
  bool scan_ok = false;
  bool prepare_ok = false;
  bool all_convertible = false;
  bool uses_opd = false;
  bool multi_toc_allowed = true;
};

void examine(kam_link_info* info, void* data) {
  auto* s = static_cast<settings*>(data);
  ppc_link_hash_table* htab = ppc64_link_table_of(info);
  ASSERT_NE(htab, nullptr);
  htab->params = &s->params;
  s->scan_ok = ppc64_elf_scan_inline_plt(info);
  s->prepare_ok = ppc64_elf_tls_prepare(info);
  s->all_convertible = htab->all_inline_plt_convertible;
  s->uses_opd = htab->uses_opd;
  s->multi_toc_allowed = htab->multi_toc_allowed;
  htab->params = nullptr;
}

const char kProgram[] = "int f(int x) { return x + 1; }\nint _start(void) { return f(2); }\n";

TEST(Ppc64OpdSettings, SettledBeforeLayout) {
  struct settings_case {
    const char* name;
    const char* abi;          // clang's -mabi
    int64_t stub_group_size;  // as given
    bool all_convertible;
    bool uses_opd;
  };
  const settings_case cases[] = {
      {"default_group", "elfv2", 1, true, false},
      {"tiny_group", "elfv2", 16, false, false},
      {"tiny_negative_group", "elfv2", -16, false, false},
  };
  for (const settings_case& c : cases) {
    SCOPED_TRACE(c.name);
    vktest::scratch_dir dir;
    const std::string obj = dir.file("p.o");
    vktest::run_result r = vktest::compile_c(ppc64test::ppc64_triple(false), kProgram, obj,
                                             {"-O0", std::string("-mabi=") + c.abi});
    ASSERT_EQ(r.status, 0) << r.err;
    settings s;
    s.params.stub_group_size = c.stub_group_size;
    ASSERT_TRUE(ppc64test::inspect_layout({obj}, dir.file("out"), false, examine, &s));
    EXPECT_TRUE(s.scan_ok);
    EXPECT_TRUE(s.prepare_ok);
    EXPECT_EQ(s.all_convertible, c.all_convertible);
    EXPECT_EQ(s.uses_opd, c.uses_opd);
    // Nothing asked for several TOCs: the link keeps one.
    EXPECT_FALSE(s.multi_toc_allowed);
    EXPECT_EQ(s.params.no_multi_toc, 1);
    EXPECT_EQ(s.params.plt_localentry, 0);
    // No __tls_get_addr_opt: the automatic optimisation is off.
    EXPECT_EQ(s.params.tls_get_addr_optimize, 0);
  }
}

}  // namespace
